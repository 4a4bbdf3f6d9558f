#!/usr/bin/python3
"""Decodes report messages with Debian's python3-protobuf and the test tree's own schema.

Usage: schema_oracle.py ORACLE_DIR WORK_DIR < requests
Each request line is "TYPE HEX" (a full message name and its packed bytes) or "ENVELOPE TYPE HEX" (an
io.velmo.pb.Message whose msg holds a TYPE). Each answer is the message in text format (for an envelope:
the line "id: N" and the inner message), then a line "----".
"""
import importlib
import subprocess
import sys

from google.protobuf import text_format


def main():
    oracle, work = sys.argv[1], sys.argv[2]
    protos = ["report_pb.proto", "report_dremsdk.proto"]
    subprocess.run(["protoc", "-I", oracle, "--python_out", work] + [oracle + "/" + p for p in protos], check=True)
    sys.path.insert(0, work)
    modules = {
        "io.velmo.pb": importlib.import_module("report_pb_pb2"),
        "io.velmo.pb.dremsdk": importlib.import_module("report_dremsdk_pb2"),
    }

    def cls(full):
        package, _, name = full.rpartition(".")
        return getattr(modules[package], name)

    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "ENVELOPE":
            env = cls("io.velmo.pb.Message")()
            env.ParseFromString(bytes.fromhex(parts[2] if len(parts) > 2 else ""))
            inner = cls(parts[1])()
            inner.ParseFromString(env.msg)
            sys.stdout.write("id: %d\n%s" % (env.id, text_format.MessageToString(inner)))
        else:
            m = cls(parts[0])()
            m.ParseFromString(bytes.fromhex(parts[1] if len(parts) > 1 else ""))
            sys.stdout.write(text_format.MessageToString(m))
        sys.stdout.write("----\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
