"""The database of the local run, for scripts/mail and scripts/admin.

The local run (scripts/run) keeps everything in one folder, .local/ at the
top of the repository or the folder named by OSKREN_LOCAL_DIR: the MariaDB
data files in mysql/ and the configuration config.json, whose data source
name carries the credentials of the database user "oskren".

connect() reads that configuration and returns a LocalDB that runs SQL
through the mariadb command-line client. It refuses (LocalRunError, whose
text is meant for the person at the terminal) when there is no local run
in the folder, when its database is not running, and when the configuration
names a database other than the one whose files lie in the folder: these
scripts are for the local run only and never touch another database.

Values that come from outside (an e-mail address typed on the command line)
reach SQL only as hexadecimal literals (hex_text), so they can never change
what a statement does. The password travels in a private option file, never
on a command line.
"""
import json
import os
import pathlib
import re
import subprocess
import tempfile

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent

# user:password@tcp(host:port)/dbname?params, as the server reads it.
_DSN = re.compile(r"^(?P<user>[^:@]*)(?::(?P<password>.*))?@(?:tcp\((?P<addr>[^)]*)\)|unix\((?P<socket>[^)]*)\))?/(?P<db>[^?]*)")
_LOOPBACK = {"127.0.0.1", "localhost", "::1", "[::1]"}


class LocalRunError(Exception):
    """A refusal with a message for the person who ran the script."""


def local_dir() -> pathlib.Path:
    named = os.environ.get("OSKREN_LOCAL_DIR", "").strip()
    return pathlib.Path(named).resolve() if named else REPO_ROOT / ".local"


def hex_text(text: str) -> str:
    """The text as a SQL expression that cannot change the statement around it."""
    data = text.encode("utf-8")
    if not data:
        return "'' COLLATE utf8mb4_unicode_ci"
    return "CONVERT(0x%s USING utf8mb4) COLLATE utf8mb4_unicode_ci" % data.hex()


def load_config(folder: pathlib.Path) -> dict:
    path = folder / "config.json"
    if not path.is_file():
        raise LocalRunError(
            f"no local run in {folder} (no config.json there): start one with scripts/run, "
            "which writes it on its first run")
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError) as e:
        raise LocalRunError(f"{path} cannot be read as JSON: {e}")


class LocalDB:
    def __init__(self, folder: pathlib.Path, config: dict):
        self.folder = folder
        self.config = config
        dsn = str(config.get("database", {}).get("mysql", {}).get("dsn", ""))
        m = _DSN.match(dsn)
        if not m or m.group("socket") is not None:
            raise LocalRunError(
                f"{folder / 'config.json'} names no TCP database (database.mysql.dsn), "
                "so it is not the local run's database; these scripts work only on the local run")
        host, _, port = (m.group("addr") or "127.0.0.1:3306").rpartition(":")
        if host not in _LOOPBACK:
            raise LocalRunError(
                f"{folder / 'config.json'} names the database at {host}:{port}, not the local run's "
                "on this machine: these scripts read and change only the local run's database")
        self.host = "127.0.0.1" if host in ("localhost", "") else host.strip("[]")
        self.port = port or "3306"
        self.user = m.group("user")
        self.password = m.group("password") or ""
        self.database = m.group("db")

    def run(self, sql: str) -> list:
        """Runs the statements in one session; the rows of the last result set
        that has any, each a list of texts (None for NULL)."""
        fd, options = tempfile.mkstemp(prefix=".client-", suffix=".cnf", dir=self.folder)
        try:
            with os.fdopen(fd, "w") as f:
                f.write("[client]\nuser=%s\npassword=\"%s\"\n" % (self.user, self.password.replace('"', '\\"')))
            done = subprocess.run(
                ["mariadb", f"--defaults-file={options}", "--protocol=TCP", f"--host={self.host}",
                 f"--port={self.port}", "--batch", "--skip-column-names", "--connect-timeout=5",
                 "--default-character-set=utf8mb4", self.database],
                input=sql, capture_output=True, text=True)
        except FileNotFoundError:
            raise LocalRunError("the mariadb client is missing: scripts/setup installs it")
        finally:
            os.unlink(options)
        if done.returncode != 0:
            err = done.stderr.strip()
            if "ERROR 2002" in err or "ERROR 2003" in err or "Can't connect" in err:
                raise LocalRunError(
                    f"the local database ({self.host}:{self.port}, data in {self.folder / 'mysql'}) is not "
                    "running: start it with scripts/run (it keeps running after the server stops)")
            last = err.splitlines()[-1] if err else "the mariadb client failed without a message"
            raise LocalRunError("the local database refused: " + last)
        rows = []
        for line in done.stdout.splitlines():
            rows.append([None if v == "NULL" else _unescape(v) for v in line.split("\t")])
        return rows


def _unescape(value: str) -> str:
    # The batch output escapes tab, newline, backslash and NUL.
    if "\\" not in value:
        return value
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n", "0": "\0", "\\": "\\"}.get(m.group(1), m.group(1)), value)


def connect() -> LocalDB:
    """The local run's database, checked to be the one whose files lie in the
    local run's folder."""
    folder = local_dir()
    db = LocalDB(folder, load_config(folder))
    rows = db.run("SELECT @@datadir;")
    datadir = pathlib.Path(rows[0][0]).resolve() if rows and rows[0][0] else None
    if datadir != (folder / "mysql").resolve():
        raise LocalRunError(
            f"the database at {db.host}:{db.port} keeps its files in {datadir}, not in {folder / 'mysql'}: "
            "it is not the local run's database, and these scripts work only on that one")
    return db
