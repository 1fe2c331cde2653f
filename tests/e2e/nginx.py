"""Runs a private nginx on the loopback interface that serves one folder, for tests.

    from nginx import NginxServer

    with NginxServer(47621, "/tmp/release") as server:   # or NginxServer(...).start()
        ...the client fetches http://127.0.0.1:47621/QV13/pak4.pak,
           which nginx serves from /tmp/release/QV13/pak4.pak...
    NginxServer(47621, "/tmp/release", tls=("server.pem", "server.key"))   # https instead
        print(server.paths())        # ["/QV13/pak4.pak"], from the access log

nginx runs in the foreground (daemon off) as a child of this process with its own config,
pid file, logs and temporary folders in a private scratch folder; nothing under /etc or
/var is used. When run as root its worker runs as root too, so it can read any folder.
stop() ends it (and leaving the with block, also when a test fails). On Linux nginx is also
ended when the thread that started it dies, so a test killed outright leaves no server
holding the port; start it from a thread that lives as long as the server is needed.
"""
import os

from daemon import LoopbackDaemon

__all__ = ["NginxServer"]

_CONFIG = """\
daemon off;
master_process on;
worker_processes 1;
{user}
pid {scratch}/nginx.pid;
error_log {scratch}/error.log warn;
events {{ worker_connections 64; }}
http {{
    default_type application/octet-stream;
    types {{ text/plain md5 txt minisig; }}
    log_format qv '$request_method $uri $status';
    access_log {scratch}/access.log qv;
    client_body_temp_path {scratch}/body;
    proxy_temp_path {scratch}/proxy;
    fastcgi_temp_path {scratch}/fastcgi;
    uwsgi_temp_path {scratch}/uwsgi;
    scgi_temp_path {scratch}/scgi;
    {server}
}}
"""
_SERVER = """server {{
        listen {host}:{port}{ssl};
        {certificates}
        root {root};
        location / {{ {limit} }}
    }}"""



class NginxServer(LoopbackDaemon):
    """nginx serving root (the folder that holds "QV13/") on host:port."""

    name = "nginx"

    def __init__(self, port, root, host="127.0.0.1", binary="nginx", rate=None,
                 server_block=None, tls=None):
        """rate: bytes per second per connection (nginx's limit_rate); None = unlimited.
        server_block: a whole "server { ... }" block used instead of the built-in one, for
        a configuration under test; it must listen on host:port itself.
        tls: (certificate, key) PEM files: https (TLS 1.2 and 1.3) instead of http."""
        super().__init__(port, host)
        self.rate = rate
        self.tls = tls
        self.root = os.path.abspath(root)
        self.binary = binary
        self.server_block = server_block

    def start(self, timeout=10):
        """Starts nginx and returns once it accepts connections; returns self."""
        self._make_scratch()
        server = self.server_block or _SERVER.format(
            host=self.host, port=self.port, root=self.root,
            limit="limit_rate %d;" % self.rate if self.rate else "",
            ssl=" ssl" if self.tls else "",
            certificates="ssl_protocols TLSv1.2 TLSv1.3; ssl_certificate %s; "
                         "ssl_certificate_key %s;" % tuple(map(os.path.abspath, self.tls))
                         if self.tls else "")
        config = _CONFIG.format(user="user root;" if os.geteuid() == 0 else "",
                                scratch=self._scratch, server=server)
        path = os.path.join(self._scratch, "nginx.conf")
        with open(path, "w") as handle:
            handle.write(config)
        return self._launch([self.binary, "-p", self._scratch, "-c", path,
                             "-e", os.path.join(self._scratch, "error.log")], timeout)

    def paths(self):
        """Paths requested so far (also after stop), in order, from the access log."""
        return [line.split(" ")[1] for line in self._access_log().splitlines() if " " in line]
