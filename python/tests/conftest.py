"""Servers for the package's tests: one AsyncSSH server and one throwaway sshd on 127.0.0.1 per
test session, each started from its own temporary directory and stopped by its pid. Every wait
is bounded. sshd logs in a real local account, which needs root; without root its tests fail
with a message saying so."""

import os
import posixpath
import pwd
import secrets
import selectors
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

PYTHON = "/usr/bin/python3"
SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
REPO = Path(__file__).resolve().parents[2]
ASYNCSSH_SERVER = REPO / "tests" / "interop" / "servers" / "asyncssh_server.py"
READY = "VELUNOR-ASYNCSSH-READY port="
START_SECONDS = 15
COMMAND_SECONDS = 60

# The account the end-to-end tests of the whole project log in as (the C++ fixtures use the same).
USER = "velunortest"
PASSWORD = "Velunor-test-pw-7"
HOME = "/home/velunortest"


# Both servers start a new key exchange after this many bytes, so a large transfer sees one.
REKEY_BYTES = 1 << 20


def keygen(path, kind="ed25519", passphrase=""):
    subprocess.run([SSH_KEYGEN, "-q", "-t", kind, "-N", passphrase, "-C", "velunor-pytest", "-f", str(path)],
                   check=True, timeout=COMMAND_SECONDS, stdin=subprocess.DEVNULL)
    return Path(path)


def sha256_of(public_key_path):
    out = subprocess.run([SSH_KEYGEN, "-l", "-E", "sha256", "-f", str(public_key_path)], check=True,
                         timeout=COMMAND_SECONDS, capture_output=True, text=True).stdout
    return out.split()[1]


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Server:
    """A running server: where to connect, how to log in, and where its files lie locally."""

    def __init__(self, name, port, host_public_key, base, owner=None):
        self.name = name
        self.host = "127.0.0.1"
        self.port = port
        self.username = USER
        self.password = PASSWORD
        fields = Path(host_public_key).read_text().split()
        self.known_hosts_line = "[127.0.0.1]:%d %s %s" % (port, fields[0], fields[1])
        self.host_key_sha256 = sha256_of(host_public_key)
        self.remote_base, self.local_base = base
        self.owner = owner

    def directory(self, name):
        """A fresh directory for one test: its remote path and its local path."""
        local = os.path.join(self.local_base, name)
        os.makedirs(local)
        if self.owner is not None:
            os.chown(local, *self.owner)
        return posixpath.join(self.remote_base, name), local


def ensure_account():
    if os.geteuid() != 0:
        pytest.fail("the sshd tests log in the local account %r, which only root can create; run them as root" % USER)
    try:
        pwd.getpwnam(USER)
    except KeyError:
        for attempt in range(5):
            r = subprocess.run(["/usr/sbin/useradd", "--create-home", "--home-dir", HOME, "--shell", "/bin/sh",
                                "--user-group", USER], capture_output=True, text=True, timeout=COMMAND_SECONDS)
            try:
                pwd.getpwnam(USER)
                break
            except KeyError:
                if attempt == 4:
                    pytest.fail("cannot create %s: %s" % (USER, r.stderr))
                time.sleep(0.2 * (attempt + 1))
    entry = pwd.getpwnam(USER)
    os.makedirs(HOME, exist_ok=True)
    os.chown(HOME, entry.pw_uid, entry.pw_gid)
    # Other test processes may hold the account files' lock for a moment.
    for attempt in range(5):
        r = subprocess.run(["/usr/sbin/chpasswd"], input="%s:%s\n" % (USER, PASSWORD), capture_output=True,
                           text=True, timeout=COMMAND_SECONDS)
        if r.returncode == 0:
            return entry.pw_uid, entry.pw_gid
        time.sleep(0.2 * (attempt + 1))
    pytest.fail("cannot set the password of %s: %s" % (USER, r.stderr))


@pytest.fixture(scope="session")
def client_key(tmp_path_factory):
    """An Ed25519 key pair both servers accept for public-key logins."""
    d = tmp_path_factory.mktemp("client-key")
    return keygen(d / "id_ed25519")


@pytest.fixture(scope="session")
def asyncssh_server(client_key):
    work = Path(tempfile.mkdtemp(prefix="velunor-asyncssh-"))
    process = None
    try:
        host_key = keygen(work / "host_ed25519")
        root = work / "root"
        root.mkdir()
        authorized = work / "authorized_keys"
        authorized.write_text(Path(str(client_key) + ".pub").read_text())
        log = open(work / "server.log", "w")
        process = subprocess.Popen(
            [PYTHON, str(ASYNCSSH_SERVER), "--host-key", str(host_key), "--sftp-root", str(root),
             "--username", USER, "--password", PASSWORD, "--auth", "password,keyboard-interactive,publickey",
             "--authorized-keys", str(authorized), "--default-algorithms",
             "--rekey-bytes", str(REKEY_BYTES)],
            stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, text=True)
        port = None
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            deadline = time.monotonic() + START_SECONDS
            while port is None and time.monotonic() < deadline and process.poll() is None:
                if selector.select(timeout=max(0.0, deadline - time.monotonic())):
                    line = process.stdout.readline()
                    if line.startswith(READY):
                        port = int(line[len(READY):].split()[0])
        if port is None:
            log.flush()
            pytest.fail("the AsyncSSH server did not start:\n" + (work / "server.log").read_text())
        yield Server("asyncssh", port, str(host_key) + ".pub", ("/", str(root)))
    finally:
        if process is not None:
            stop(process)
        shutil.rmtree(work, ignore_errors=True)


SSHD_CONFIG = """ListenAddress 127.0.0.1
Port {port}
HostKey {host_key}
PidFile {work}/sshd.pid
LogLevel VERBOSE
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PubkeyAuthentication yes
AuthorizedKeysFile {authorized}
StrictModes no
PermitRootLogin no
UseDNS no
PrintMotd no
X11Forwarding no
LoginGraceTime 60
RekeyLimit {rekey}
Subsystem sftp internal-sftp
"""


@pytest.fixture(scope="session")
def sshd_server(client_key):
    owner = ensure_account()
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="velunor-sshd-"))
    os.chmod(work, 0o755)  # sshd reads authorized_keys as the logged-in user
    files = Path(HOME) / ("pytest-" + secrets.token_hex(4))
    process = None
    try:
        host_key = keygen(work / "ssh_host_ed25519_key")
        authorized = work / "authorized_keys"
        authorized.write_text(Path(str(client_key) + ".pub").read_text())
        os.chmod(authorized, 0o644)
        files.mkdir()
        os.chown(files, *owner)
        failures = []
        for _ in range(3):  # the free port may be taken before sshd binds it
            port = free_port()
            config = work / "sshd_config"
            config.write_text(SSHD_CONFIG.format(port=port, host_key=host_key, work=work, authorized=authorized,
                                                 rekey=REKEY_BYTES))
            check = subprocess.run([SSHD, "-t", "-f", str(config)], capture_output=True, text=True,
                                   timeout=COMMAND_SECONDS)
            if check.returncode != 0:
                pytest.fail("sshd rejects its config: " + check.stderr)
            log = open(work / "sshd.log", "w")
            process = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stdout=log, stderr=log,
                                       stdin=subprocess.DEVNULL)
            if wait_for_port(port, process):
                break
            stop(process)
            process = None
            failures.append((work / "sshd.log").read_text())
        if process is None:
            pytest.fail("sshd did not start:\n" + "\n".join(failures))
        yield Server("sshd", port, str(host_key) + ".pub", (str(files), str(files)), owner)
    finally:
        if process is not None:
            stop(process)
        shutil.rmtree(files, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(params=["asyncssh", "sshd"])
def server(request):
    """Each test runs against both servers."""
    return request.getfixturevalue(request.param + "_server")


@pytest.fixture
def known_hosts(server, tmp_path):
    """A known_hosts file that knows the server."""
    path = tmp_path / "known_hosts"
    path.write_text(server.known_hosts_line + "\n")
    return path


@pytest.fixture
def workdir(server, request):
    """A fresh remote directory for the test: (remote path, local path of the same directory)."""
    return server.directory(request.node.name.replace("[", "-").replace("]", "") + "-" + secrets.token_hex(3))
