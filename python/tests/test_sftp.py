"""velunor_sftp against sshd and AsyncSSH on 127.0.0.1."""

import os
import posixpath
import stat
import threading

import pytest

import velunor_sftp


def login(server, known_hosts, **extra):
    options = dict(port=server.port, username=server.username, password=server.password,
                   known_hosts=str(known_hosts), timeout=30)
    options.update(extra)
    return velunor_sftp.connect(server.host, **options)


def pattern(size):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(size))


def test_upload_list_and_download_byte_for_byte(server, known_hosts, workdir, tmp_path):
    remote_dir, local_dir = workdir
    data = pattern(300_000)
    source = tmp_path / "source.bin"
    source.write_bytes(data)
    progress = []
    with login(server, known_hosts) as sftp:
        assert sftp.host_key_sha256 == server.host_key_sha256
        attributes = sftp.put(str(source), posixpath.join(remote_dir, "data.bin"),
                              callback=lambda done, total: progress.append((done, total)))
        assert attributes.st_size == len(data)
        assert progress and progress[-1] == (len(data), len(data))
        assert all(a[0] <= b[0] for a, b in zip(progress, progress[1:]))
        with open(os.path.join(local_dir, "data.bin"), "rb") as f:
            assert f.read() == data

        sftp.mkdir(posixpath.join(remote_dir, "sub"))
        assert sorted(sftp.listdir(remote_dir)) == ["data.bin", "sub"]
        entries = {a.filename: a for a in sftp.listdir_attr(remote_dir)}
        assert entries["data.bin"].st_size == len(data)
        assert stat.S_ISREG(entries["data.bin"].st_mode)
        assert stat.S_ISDIR(entries["sub"].st_mode)
        assert abs(entries["data.bin"].st_mtime - os.stat(os.path.join(local_dir, "data.bin")).st_mtime) < 2

        target = tmp_path / "back.bin"
        seen = []
        sftp.get(posixpath.join(remote_dir, "data.bin"), str(target), callback=lambda d, t: seen.append((d, t)))
        assert target.read_bytes() == data
        assert seen[-1] == (len(data), len(data))

        info = sftp.stat(posixpath.join(remote_dir, "data.bin"))
        assert info.st_size == len(data)
        assert stat.S_ISREG(info.st_mode)
        assert info.st_uid == os.stat(os.path.join(local_dir, "data.bin")).st_uid


def test_a_key_exchange_during_a_transfer_keeps_the_session(server, known_hosts, workdir, tmp_path):
    # Each direction moves three times the servers' re-key limit, so the server starts new key
    # exchanges mid-transfer and the client must accept the same host key again.
    remote_dir, _ = workdir
    data = pattern(3 << 20)
    source = tmp_path / "big.bin"
    source.write_bytes(data)
    with login(server, known_hosts) as sftp:
        sftp.put(str(source), posixpath.join(remote_dir, "big.bin"))
        target = tmp_path / "big-back.bin"
        sftp.get(posixpath.join(remote_dir, "big.bin"), str(target))
        assert target.read_bytes() == data
        assert sftp.listdir(remote_dir) == ["big.bin"]


def test_file_commands(server, known_hosts, workdir):
    remote_dir, local_dir = workdir
    with open(os.path.join(local_dir, "a.txt"), "w") as f:
        f.write("abc")
    if server.owner:
        os.chown(os.path.join(local_dir, "a.txt"), *server.owner)
    with login(server, known_hosts) as sftp:
        a = posixpath.join(remote_dir, "a.txt")
        b = posixpath.join(remote_dir, "b.txt")
        sftp.rename(a, b)
        assert sftp.listdir(remote_dir) == ["b.txt"]
        sftp.chmod(b, 0o640)
        assert stat.S_IMODE(os.stat(os.path.join(local_dir, "b.txt")).st_mode) == 0o640
        sftp.utime(b, (1_000_000_000, 1_200_000_000))
        assert sftp.stat(b).st_mtime == 1_200_000_000
        assert os.stat(os.path.join(local_dir, "b.txt")).st_mtime == 1_200_000_000
        assert sftp.normalize(remote_dir).rstrip("/").endswith(posixpath.basename(remote_dir))
        sftp.remove(b)
        d = posixpath.join(remote_dir, "d")
        sftp.mkdir(d)
        sftp.rmdir(d)
        assert sftp.listdir(remote_dir) == []


def test_missing_file_is_file_not_found(server, known_hosts, workdir, tmp_path):
    remote_dir, _ = workdir
    missing = posixpath.join(remote_dir, "missing.bin")
    with login(server, known_hosts) as sftp:
        with pytest.raises(FileNotFoundError) as caught:
            sftp.get(missing, str(tmp_path / "never.bin"))
        assert isinstance(caught.value, velunor_sftp.SFTPError)
        assert caught.value.code == 30018 and caught.value.server_status == 2
        assert caught.value.filename == missing
        with pytest.raises(FileNotFoundError):
            sftp.stat(missing)
        with pytest.raises(FileNotFoundError):
            sftp.listdir(missing)
        with pytest.raises(FileNotFoundError):
            sftp.put(str(tmp_path / "no-local-file"), missing)


def test_wrong_password_is_an_authentication_error(server, known_hosts):
    with pytest.raises(velunor_sftp.AuthenticationError) as caught:
        login(server, known_hosts, password="not the password")
    assert caught.value.code in (30015, 30030)


def test_key_login(server, known_hosts, client_key, workdir):
    remote_dir, _ = workdir
    with login(server, known_hosts, password=None, key_filename=str(client_key)) as sftp:
        assert sftp.listdir(remote_dir) == []


def test_unknown_or_changed_host_key_is_refused_unless_accepted(server, tmp_path):
    empty = tmp_path / "empty_known_hosts"
    empty.write_text("")
    with pytest.raises(velunor_sftp.HostKeyError) as caught:
        login(server, empty)
    assert caught.value.status is velunor_sftp.HostKeyStatus.UNKNOWN
    assert caught.value.key.sha256 == server.host_key_sha256

    algorithm = server.known_hosts_line.split()[1]
    changed = tmp_path / "changed_known_hosts"
    changed.write_text("[127.0.0.1]:%d %s AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOtherKeyOtherKeyOtherKeyOtherKey0\n"
                       % (server.port, algorithm))
    with pytest.raises(velunor_sftp.HostKeyError) as caught:
        login(server, changed, missing_host_key="accept")
    assert caught.value.status is velunor_sftp.HostKeyStatus.CHANGED

    with login(server, empty, host_key_sha256=server.host_key_sha256):
        pass
    with login(server, empty, missing_host_key="add"):
        pass
    assert server.known_hosts_line in empty.read_text()
    with login(server, empty):
        pass


def test_bare_file_name_downloads_into_the_current_directory(server, known_hosts, workdir, tmp_path, monkeypatch):
    remote_dir, local_dir = workdir
    with open(os.path.join(local_dir, "src.txt"), "wb") as f:
        f.write(b"into the current directory")
    monkeypatch.chdir(tmp_path)
    with login(server, known_hosts) as sftp:
        sftp.get(posixpath.join(remote_dir, "src.txt"), "out.txt")
    assert (tmp_path / "out.txt").read_bytes() == b"into the current directory"


def test_a_failure_after_a_server_error_shows_no_stale_status(server, known_hosts, workdir, tmp_path):
    remote_dir, _ = workdir
    with login(server, known_hosts) as sftp:
        with pytest.raises(FileNotFoundError):
            sftp.stat(posixpath.join(remote_dir, "missing"))
        # Downloading a directory fails on the client's side: the server reported nothing.
        with pytest.raises(velunor_sftp.SFTPError) as caught:
            sftp.get(remote_dir, str(tmp_path / "x"))
        assert not isinstance(caught.value, FileNotFoundError)
        assert caught.value.code == 30019
        assert caught.value.server_status == 0 and caught.value.server_text == ""


def test_a_callback_that_raises_stops_the_transfer_and_its_exception_comes_out(server, known_hosts, workdir,
                                                                               tmp_path):
    remote_dir, local_dir = workdir
    with open(os.path.join(local_dir, "big.bin"), "wb") as f:
        f.write(pattern(2_000_000))

    class Stop(Exception):
        pass

    def callback(done, total):
        if done > 0:
            raise Stop()

    with login(server, known_hosts, max_requests=1) as sftp:
        with pytest.raises(Stop):
            sftp.get(posixpath.join(remote_dir, "big.bin"), str(tmp_path / "part.bin"), callback=callback)
        # The connection is usable afterwards.
        assert "big.bin" in sftp.listdir(remote_dir)


def test_a_client_belongs_to_its_thread(server, known_hosts):
    with login(server, known_hosts) as sftp:
        errors = []
        thread = threading.Thread(target=lambda: errors.append(pytest.raises(RuntimeError, sftp.listdir, ".")))
        thread.start()
        thread.join(timeout=30)
        assert len(errors) == 1


def test_library_comes_from_the_environment():
    import velunor_sftp._native as native
    assert os.environ.get(velunor_sftp.LIBRARY_ENV)
    assert native.library().lib._name == os.environ[velunor_sftp.LIBRARY_ENV]
