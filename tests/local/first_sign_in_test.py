#!/usr/bin/env python3
"""The local run as a newcomer meets it, on throwaway local runs.

Runs scripts/run with a folder and ports of its own (the server executable
given as the first argument, so nothing is built here), then every command
of the README's section "First sign-in" as written there, with only the
address, the .local/ folder and the values the steps hand on (TOKEN,
CHALLENGE, CODE) filled in; the section ends with a 200 from a signed-in
list. Then a file goes up through the presigned address to the local S3 and
comes back. Beside it: scripts/admin's refusals (unknown and unverified
addresses, no row changed), the usage errors and refusals of the scripts,
the run without a local S3, and the clean-up when the run stops.

Needs the MariaDB server binaries and moto, as scripts/test has them; the
database of scripts/test (OSKREN_TEST_MYSQL_*) stands for "another database".
"""
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVER = ""
FRONT_END = "http://localhost:5173"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def readme_commands():
    """The commands of the README's "First sign-in", continuation lines joined."""
    text = (ROOT / "README.md").read_text()
    section = re.search(r"^## First sign-in\n(.*?)(?=^## )", text, re.S | re.M)
    assert section, 'README.md has no section "## First sign-in"'
    commands = []
    for block in re.findall(r"^[ \t]*```sh\n(.*?)^[ \t]*```", section.group(1), re.S | re.M):
        current = ""
        for line in block.splitlines():
            line = line.strip()
            if line.endswith("\\"):
                current += line[:-1].strip() + " "
            elif line:
                commands.append(current + line)
                current = ""
    return commands


def http(method, url, body=None, headers=None, cookies=""):
    """(status, bytes, headers) of one request."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if isinstance(body, dict):
        req.add_header("Content-Type", "application/json")
    if cookies:
        req.add_header("Cookie", cookies)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


def jar_cookies(path):
    """The cookies of a curl cookie jar as one Cookie header."""
    pairs = []
    for line in pathlib.Path(path).read_text().splitlines():
        if line.startswith("#HttpOnly_"):
            line = line[len("#HttpOnly_"):]
        elif line.startswith("#") or not line.strip():
            continue
        fields = line.split("\t")
        if len(fields) == 7:
            pairs.append(f"{fields[5]}={fields[6]}")
    return "; ".join(pairs)


class LocalRun:
    """scripts/run in a folder of its own, stopped (database included) by stop()."""

    def __init__(self, s3_port=None):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="oskren-local-test-"))
        self.dir = self.tmp / "local"
        self.http_port, self.db_port = free_port(), free_port()
        self.s3_port = s3_port or free_port()
        self.env = dict(os.environ, OSKREN_LOCAL_DIR=str(self.dir), OSKREN_DB_PORT=str(self.db_port),
                        OSKREN_HTTP_PORT=str(self.http_port), OSKREN_S3_PORT=str(self.s3_port),
                        OSKREN_SERVER_BIN=SERVER)
        self.log_path = self.tmp / "run.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["bash", str(ROOT / "scripts/run")], cwd=ROOT, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 300
        while "run: the API is up on" not in self.output():
            if self.proc.poll() is not None or time.time() > deadline:
                _, output, _ = self.close()
                raise AssertionError("scripts/run did not come up:\n" + output[-4000:])
            time.sleep(0.3)
        self.base = f"http://localhost:{self.http_port}"

    def output(self):
        return self.log_path.read_text(errors="replace")

    def sql(self, statement):
        done = subprocess.run(["mariadb", "--no-defaults", f"--socket={self.dir}/mysql/mysqld.sock", "-uroot",
                               "-N", "-B", "oskren", "-e", statement], capture_output=True, text=True, check=True)
        return done.stdout

    def script(self, *args, env=None):
        return subprocess.run([str(ROOT / "scripts" / args[0]), *args[1:]], cwd=ROOT, env=env or self.env,
                              capture_output=True, text=True, timeout=60)

    def stop(self):
        """Stops the run as Ctrl-C would; its exit status."""
        status = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                status = self.proc.wait(timeout=90)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                status = self.proc.wait()
        else:
            status = self.proc.returncode
        subprocess.run(["mariadb-admin", "--no-defaults", f"--socket={self.dir}/mysql/mysqld.sock", "-uroot",
                        "shutdown"], capture_output=True)
        self.log.close()
        return status

    def close(self):
        """Stops the run and removes its folder: the exit status, the output
        and the run configurations left behind."""
        status = self.stop()
        output = self.output()
        left = list(self.dir.glob("config.run.*"))
        shutil.rmtree(self.tmp, ignore_errors=True)
        return status, output, left


class FirstSignInTest(unittest.TestCase):
    def test_readme_section_then_files_refusals_and_stop(self):
        run = LocalRun()
        try:
            self.assertIn("run: local S3 (moto", run.output(), "the local S3 did not start:\n" + run.output())
            self.assertTrue(port_open(run.s3_port))
            cookies = self.readme_section(run)
            self.upload_and_download(run, cookies)
            self.admin_refusals(run)
        finally:
            status, output, left = run.close()
        self.assertEqual(status, 0, output[-3000:])
        self.assertFalse(port_open(run.s3_port), "the local S3 still runs after the run stopped")
        self.assertEqual(left, [])

    def readme_section(self, run):
        commands = readme_commands()
        self.assertTrue(commands, "no commands in the README's First sign-in")
        curl_home = run.tmp / "curl"
        curl_home.mkdir()
        # Every curl of the section also reports its status, after the body.
        (curl_home / ".curlrc").write_text('write-out = "\\n@@status=%{http_code}\\n"\n')
        env = dict(run.env, CURL_HOME=str(curl_home))
        values = {}
        last = None
        for command in commands:
            line = command.replace("localhost:8080", f"localhost:{run.http_port}").replace(".local/", f"{run.dir}/")
            for name in ("TOKEN", "CHALLENGE", "CODE"):
                if name in line:
                    self.assertIn(name, values, f"{command!r} needs {name}, which no step before it gave")
                    line = line.replace(name, values[name])
            done = subprocess.run(["bash", "-c", line], cwd=ROOT, env=env, capture_output=True, text=True,
                                  timeout=60)
            trace = f"{command}\n--- stdout:\n{done.stdout}\n--- stderr:\n{done.stderr}"
            self.assertEqual(done.returncode, 0, trace)
            if command.startswith("scripts/mail"):
                token = re.search(r"verify without a front end: \S+[?&]token=([A-Za-z0-9_-]+)", done.stdout)
                code = re.search(r"sign-in code: (\d{6,8})", done.stdout)
                if token:
                    values["TOKEN"] = token.group(1)
                if code:
                    values["CODE"] = code.group(1)
                self.assertTrue(token or code, trace)
            elif command.startswith("scripts/admin"):
                self.assertIn("is an administrator", done.stdout, trace)
            elif command.startswith("curl"):
                body, _, status = done.stdout.rpartition("@@status=")
                status = int(status.strip())
                self.assertIn(status, (200, 201, 202), trace)
                answer = json.loads(body)
                if "/auth/login" in command:
                    values["CHALLENGE"] = answer["data"]["attributes"]["challenge_token"]
                if "/auth/me" in command:
                    self.assertIn("admin", [r.get("name") for r in answer["data"]["attributes"]["roles"]], trace)
                last = (command, status, answer)
        self.assertIsNotNone(last)
        self.assertIn("/vocation/get-all", last[0])
        self.assertEqual(last[1], 200)
        self.assertIn("data", last[2])
        return jar_cookies(run.dir / "cookies")

    def upload_and_download(self, run, cookies):
        content = b"hello from the local run\n"
        status, body, _ = http("POST", run.base + "/api/v1/file-manager/files/upload", {"data": [{
            "type": "file_manager_file_upload_intent",
            "attributes": {"name": "hello.txt", "content_type": "text/plain", "size_bytes": len(content)}}]},
            cookies=cookies)
        self.assertEqual(status, 201, body)
        intent = json.loads(body)["data"][0]["resource"]["attributes"]
        self.assertTrue(intent["upload_url"].startswith(f"http://127.0.0.1:{run.s3_port}/"), intent["upload_url"])
        # A browser on the front end's origin asks first, and may.
        status, _, headers = http("OPTIONS", intent["upload_url"], headers={
            "Origin": FRONT_END, "Access-Control-Request-Method": "PUT",
            "Access-Control-Request-Headers": "content-type"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), FRONT_END)
        status, body, _ = http(intent.get("method", "PUT"), intent["upload_url"], content,
                               headers=dict(intent.get("required_headers") or {}, Origin=FRONT_END))
        self.assertEqual(status, 200, body)
        status, body, _ = http("POST", run.base + "/api/v1/file-manager/files/create", {"data": [{
            "type": "file_manager_file_create",
            "attributes": {"upload_intent_uuid": intent["upload_intent_uuid"], "name": "hello.txt"}}]},
            cookies=cookies)
        self.assertEqual(status, 201, body)
        file_id = json.loads(body)["data"][0]["resource"]["id"]
        status, body, _ = http("GET", run.base + "/api/v1/file-manager/files/get/" + file_id, cookies=cookies)
        self.assertEqual(status, 200, body)
        download = json.loads(body)["data"]["attributes"]["download_url"]
        status, got, _ = http("GET", download)
        self.assertEqual((status, got), (200, content))

    def admin_refusals(self, run):
        status, body, _ = http("POST", run.base + "/api/v1/auth/register", {"data": {
            "type": "auth_register", "attributes": {"email": "unverified@example.com", "username": "unverified",
                                                    "password": "change-me-43", "first_name": "Un",
                                                    "last_name": "Verified"}}})
        self.assertEqual(status, 201, body)
        rows = ("SELECT HEX(id), HEX(role_id), updated_at, email_verified_at FROM users ORDER BY id; "
                "SELECT HEX(id), HEX(user_id), HEX(role_id) FROM user_roles ORDER BY id;")
        before = run.sql(rows)
        cases = [
            ("nobody@example.com", "there is no account with the address nobody@example.com"),
            ("Unverified@Example.com ", "unverified@example.com has not verified its address yet"),
        ]
        for address, message in cases:
            with self.subTest(address=address):
                done = run.script("admin", address)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(run.sql(rows), before)
        # Done twice: the second time there is nothing left to do.
        done = run.script("admin", "you@example.com")
        self.assertEqual((done.returncode, done.stdout.strip()),
                         (0, "admin: you@example.com already has the role admin; nothing changed"))
        self.assertEqual(run.sql(rows), before)


class ScriptRefusalsTest(unittest.TestCase):
    """What the scripts say without a usable local run; none needs one."""

    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="oskren-local-refusals-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def script(self, *args, local=None):
        env = dict(os.environ, OSKREN_LOCAL_DIR=str(local or self.tmp / "none"))
        return subprocess.run([str(ROOT / "scripts" / args[0]), *args[1:]], cwd=ROOT, env=env,
                              capture_output=True, text=True, timeout=60)

    def local_with_dsn(self, dsn):
        folder = self.tmp / f"local-{len(list(self.tmp.iterdir()))}"
        (folder / "mysql").mkdir(parents=True)
        (folder / "config.json").write_text(json.dumps({"database": {"mysql": {"dsn": dsn}}}))
        return folder

    def test_wrong_arguments_print_the_usage_and_exit_2(self):
        for args in (["mail", "--tail"], ["mail", "--follow", "x"], ["admin"], ["admin", "a@b.c", "d@e.f"],
                     ["admin", "--force"], ["admin", " "], ["run", "now"]):
            with self.subTest(args=args):
                done = self.script(*args)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("usage: scripts/" + args[0], done.stderr)
                self.assertEqual(done.stdout, "")

    def test_refusals_name_the_reason(self):
        env = os.environ
        other = (f"{env['OSKREN_TEST_MYSQL_USER']}:{env['OSKREN_TEST_MYSQL_PASSWORD']}@tcp("
                 f"{env['OSKREN_TEST_MYSQL_HOST']}:{env['OSKREN_TEST_MYSQL_PORT']})/{env['OSKREN_TEST_MYSQL_DATABASE']}")
        cases = [
            ("no local run", None, "no local run in"),
            ("database not running", self.local_with_dsn(f"oskren:pw@tcp(127.0.0.1:{free_port()})/oskren"),
             "is not running: start it with scripts/run"),
            ("another database on this machine", self.local_with_dsn(other), "it is not the local run's database"),
            ("a database elsewhere", self.local_with_dsn("oskren:pw@tcp(db.example.org:3306)/oskren"),
             "names the database at db.example.org:3306, not the local run's"),
        ]
        for name, folder, message in cases:
            for args in (["mail"], ["admin", "you@example.com"]):
                with self.subTest(case=name, script=args[0]):
                    done = self.script(*args, local=folder)
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertEqual(done.stdout, "")


class WithoutLocalS3Test(unittest.TestCase):
    def test_the_run_goes_on_with_object_storage_off_and_says_so_once(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            run = LocalRun(s3_port=taken.getsockname()[1])
            try:
                lines = [l for l in run.output().splitlines() if "object storage" in l or "run: local S3" in l]
                self.assertEqual(lines, [f"run: object storage is off for this run: no local S3 (port "
                                         f"{run.s3_port} on 127.0.0.1 is taken)"])
                status, _, _ = http("GET", run.base + "/health")
                self.assertEqual(status, 200)
                # The kept configuration still names the local S3 for the next run.
                config = json.loads((run.dir / "config.json").read_text())
                self.assertEqual(config["file"]["provider"], "s3")
            finally:
                status, output, left = run.close()
        self.assertEqual(status, 0, output[-3000:])
        self.assertEqual(left, [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: first_sign_in_test.py SERVER_EXECUTABLE [unittest arguments]")
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
