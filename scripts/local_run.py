"""Helpers of scripts/run for its configuration and its local S3.

  local_run.py get CONFIG KEY          the value of a dotted key (empty when absent)
  local_run.py s3-port CONFIG          the port of the local S3 that CONFIG names, or
                                       nothing when its object storage is not the local S3
  local_run.py create-bucket CONFIG    creates CONFIG's bucket on the local S3 with CORS
                                       rules for the front end's origins (http.cors.allowOrigins)
  local_run.py storage-off CONFIG OUT  writes CONFIG without its object storage (file.provider,
                                       file.s3) to OUT

The local S3 is an endpoint on a loopback address with the plain http scheme:
anything else in file.s3.endpoint is a real store that scripts/run leaves alone.
Exit status 1 with the reason on standard error when something fails.
"""
import json
import os
import sys
import tempfile
import urllib.parse


def load(path):
    with open(path) as f:
        return json.load(f)


def get(config, key):
    value = config
    for part in key.split("."):
        if not isinstance(value, dict) or part not in value:
            return ""
        value = value[part]
    return value if isinstance(value, str) else json.dumps(value)


def s3_port(config):
    if str(get(config, "file.provider")).strip().lower() != "s3":
        return ""
    url = urllib.parse.urlsplit(str(get(config, "file.s3.endpoint")).strip())
    if url.scheme != "http" or url.hostname not in ("127.0.0.1", "localhost") or not url.port:
        return ""
    return str(url.port)


def create_bucket(config):
    import boto3  # comes with moto
    from botocore.config import Config

    region = get(config, "file.s3.region") or "us-east-1"
    s3 = boto3.client(
        "s3", endpoint_url=get(config, "file.s3.endpoint"), region_name=region,
        aws_access_key_id=get(config, "aws.accessKeyId") or "local",
        aws_secret_access_key=get(config, "aws.secretAccessKey") or "local",
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2}))
    bucket = get(config, "file.s3.bucket")
    existing = [b["Name"] for b in s3.list_buckets().get("Buckets", [])]
    if bucket not in existing:
        args = {"Bucket": bucket}
        if region != "us-east-1":
            args["CreateBucketConfiguration"] = {"LocationConstraint": region}
        s3.create_bucket(**args)
    origins = [o.strip() for o in get(config, "http.cors.allowOrigins").split(",") if o.strip()]
    if origins:
        # Browsers upload and download through presigned addresses on the
        # store itself, so the store answers their cross-origin requests.
        s3.put_bucket_cors(Bucket=bucket, CORSConfiguration={"CORSRules": [{
            "AllowedOrigins": origins, "AllowedMethods": ["GET", "PUT", "HEAD"],
            "AllowedHeaders": ["*"], "ExposeHeaders": ["ETag"], "MaxAgeSeconds": 3000}]})


def storage_off(config, out):
    config = dict(config)
    if isinstance(config.get("file"), dict):
        config["file"] = {k: v for k, v in config["file"].items() if k not in ("provider", "s3")}
    folder = os.path.dirname(os.path.abspath(out))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".config-")
    with os.fdopen(fd, "w") as f:
        json.dump(config, f, indent=2)
    os.replace(tmp, out)


def main(argv):
    try:
        if len(argv) == 3 and argv[0] == "get":
            print(get(load(argv[1]), argv[2]))
        elif len(argv) == 2 and argv[0] == "s3-port":
            print(s3_port(load(argv[1])))
        elif len(argv) == 2 and argv[0] == "create-bucket":
            create_bucket(load(argv[1]))
        elif len(argv) == 3 and argv[0] == "storage-off":
            storage_off(load(argv[1]), argv[2])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Exception as e:  # the reason, in one line, for scripts/run to show
        print(f"{type(e).__name__}: {e}".splitlines()[0], file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    sys.exit(main(sys.argv[1:]))
