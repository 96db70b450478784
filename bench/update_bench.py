#!/usr/bin/env python3
"""The whole install of a yt-dlp update, against the floor of the same work.

usage: update_bench.py --host HOST --key-home DIR [--megabytes 130 13] [--rounds 3]

For each size, a release is made in a temporary folder: yt-dlp's directory
build as a ZIP archive of that many megabytes (a stand-in program beside
_internal/ holding random bytes, which do not deflate), its SHA2-256SUMS
signed with the key in DIR (the key HOST was built with), served over HTTPS
on 127.0.0.1 by tests/integration/release_server.py. Then, each round from
a fresh state folder holding an older single file:

  host   HOST update-tools: fetch, check the signature and the checksum,
         unpack, run the program (--version, -v) where it was unpacked, and
         switch bin/yt-dlp to it; timed, and the host's own peak resident
         memory read from /proc (VmHWM) until it ends;
  floor  the same work by the usual tools: curl, sha256sum, unzip, the two
         runs of the program and one mv.

Prints the median wall time of each and the host's peak memory per size.
Needs curl, unzip, sha256sum, gpg and openssl.
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "integration", "release_server.py")
PROGRAM = "yt-dlp_linux"
ASSET = PROGRAM + ".zip"
OLD, NEW = "2026.06.01", "2026.11.30"


def fake_ytdlp(version):
    header = f"[debug] yt-dlp version stable@{version} from yt-dlp/yt-dlp [0123abcde] (zip)"
    return ("#!/bin/sh\ncase \" $* \" in *\" -v \"*) echo '" + header + "' >&2; exit 2 ;; esac\n"
            "echo " + version + "\n")


def make_release(folder, megabytes, key_home):
    path = os.path.join(folder, ASSET)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        program = zipfile.ZipInfo(PROGRAM, (2026, 1, 1, 0, 0, 0))
        program.external_attr = 0o100700 << 16
        archive.writestr(program, fake_ytdlp(NEW))
        # Pieces of 4 MiB, as the real build's libraries are many files.
        left, index = megabytes << 20, 0
        while left > 0:
            size = min(left, 4 << 20)
            piece = zipfile.ZipInfo(f"_internal/lib{index:03d}.so", (2026, 1, 1, 0, 0, 0))
            piece.external_attr = 0o100644 << 16
            archive.writestr(piece, os.urandom(size), zipfile.ZIP_DEFLATED)
            left, index = left - size, index + 1
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    with open(os.path.join(folder, "SHA2-256SUMS"), "w") as sums:
        sums.write(f"{digest}  {ASSET}\n")
    subprocess.run(["gpg", "--batch", "--quiet", "--homedir", key_home, "--detach-sign",
                    "--output", os.path.join(folder, "SHA2-256SUMS.sig"),
                    os.path.join(folder, "SHA2-256SUMS")], check=True)
    return os.path.getsize(path)


def fresh_home(root):
    home = tempfile.mkdtemp(dir=root)
    bin_folder = os.path.join(home, "Library/Application Support/Vornelle/bin")
    os.makedirs(bin_folder, mode=0o700)
    with open(os.path.join(bin_folder, "yt-dlp"), "w") as old:
        old.write(fake_ytdlp(OLD))
    os.chmod(os.path.join(bin_folder, "yt-dlp"), 0o700)
    return home


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_host(host, home, env):
    started = time.monotonic()
    process = subprocess.Popen([host, "update-tools"], env=dict(env, HOME=home),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    peak = 0
    while process.poll() is None:
        peak = max(peak, peak_kib(process.pid))
        time.sleep(0.005)
    took = time.monotonic() - started
    said = process.stdout.read().decode()
    if process.returncode != 0 or "updated" not in said:
        sys.exit(f"the update failed: {said}")
    return took, peak


def run_floor(url, home, cert):
    work = os.path.join(home, "work")
    os.makedirs(work)
    started = time.monotonic()
    archive = os.path.join(work, ASSET)
    curl = ["curl", "-fsS", "--cacert", cert, "-o"]
    subprocess.run(curl + [os.path.join(work, "SHA2-256SUMS"), url + "SHA2-256SUMS"], check=True)
    subprocess.run(curl + [archive, url + ASSET], check=True)
    subprocess.run(["sha256sum", "--quiet", "-c", "SHA2-256SUMS"], cwd=work, check=True)
    subprocess.run(["unzip", "-q", archive, "-d", os.path.join(work, "build")], check=True)
    program = os.path.join(work, "build", PROGRAM)
    subprocess.run([program, "--version"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([program, "-v"], stderr=subprocess.DEVNULL)
    subprocess.run(["mv", os.path.join(work, "build"), os.path.join(home, "build")], check=True)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--key-home", required=True)
    parser.add_argument("--megabytes", type=int, nargs="+", default=[130, 13])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="vornelle-update-bench-")
    server = None
    try:
        cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        www = os.path.join(root, "www")
        os.makedirs(www)
        server = subprocess.Popen([sys.executable, SERVER, www, cert, key], stdout=subprocess.PIPE)
        port = server.stdout.readline().decode().strip()
        print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
        print("| archive | host: whole install, median | floor: curl + sha256sum + unzip + runs + mv "
              "| host's peak memory (VmHWM), largest |")
        print("|---|---|---|---|")
        for megabytes in args.megabytes:
            folder = os.path.join(www, str(megabytes))
            os.makedirs(folder)
            size = make_release(folder, megabytes, args.key_home)
            url = f"https://127.0.0.1:{port}/{megabytes}/"
            env = dict(os.environ, CURL_CA_BUNDLE=cert, VORNELLE_TEST_RELEASE_URL=url)
            hosts, floors, peaks = [], [], []
            for _ in range(args.rounds):
                home = fresh_home(root)
                took, peak = run_host(args.host, home, env)
                hosts.append(took)
                peaks.append(peak)
                shutil.rmtree(home, ignore_errors=True)
                home = fresh_home(root)
                floors.append(run_floor(url, home, cert))
                shutil.rmtree(home, ignore_errors=True)
            print(f"| {size / 1e6:.0f} MB | {statistics.median(hosts):.2f} s "
                  f"| {statistics.median(floors):.2f} s | {max(peaks) / 1024:.1f} MiB |")
            shutil.rmtree(folder, ignore_errors=True)
    finally:
        if server is not None:
            server.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
