"""velunor_sftp: SFTP over the Velunor SFTP component (libvelunor_sftp), in paramiko's names.

    import velunor_sftp
    with velunor_sftp.connect("files.example.org", username="me", password="...") as sftp:
        print(sftp.listdir("."))
        sftp.get("report.pdf", "report.pdf", callback=lambda done, total: print(done, total))

The library is the one named by the environment variable VELUNOR_SFTP_LIBRARY, else the
installed libvelunor_sftp.so.1. A client belongs to the thread that made it.
"""

from ._client import (AuthenticationError, HostKeyError, SFTPAttributes, SFTPClient, SFTPError,
                      SFTPFileNotFoundError, SFTPPermissionError, connect)
from ._known_hosts import HostKey, HostKeyStatus
from ._native import LIBRARY_ENV

__all__ = [
    "AuthenticationError",
    "HostKey",
    "HostKeyError",
    "HostKeyStatus",
    "LIBRARY_ENV",
    "PROXY_HTTP",
    "PROXY_RELAY",
    "PROXY_SOCKS4",
    "PROXY_SOCKS4A",
    "PROXY_SOCKS5",
    "SFTPAttributes",
    "SFTPClient",
    "SFTPError",
    "SFTPFileNotFoundError",
    "SFTPPermissionError",
    "connect",
]

# Proxy types for connect(proxy=(type, host, port[, username, password])).
PROXY_SOCKS4 = 1
PROXY_SOCKS5 = 2
PROXY_HTTP = 3
PROXY_RELAY = 4
PROXY_SOCKS4A = 5
