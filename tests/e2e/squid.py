"""Runs a private Squid proxy on the loopback interface, for tests.

    from squid import SquidProxy

    with SquidProxy(47622) as proxy:          # anyone may use it
        ...the client runs with http_proxy=http://127.0.0.1:47622...
        print(proxy.requests())   # ["GET http://127.0.0.1:47621/QV13/pak4.md5 200 -"]
    SquidProxy(47622, login=("player", "s3cret"))          # that Basic login required
    SquidProxy(47622, login=("player", "s3cret"), login_for=r"\.pak$")   # for those only

Squid runs in the foreground (-N) as a child of this process (see daemon.py) with a
generated config, its logs, pid file and password file in a private scratch folder: no
cache, no system service, nothing under /etc or /var. A login is checked by Debian's
basic_ncsa_auth helper against an htpasswd file made with "openssl passwd -apr1". Run as
root, Squid drops to the "proxy" user, which then owns the scratch folder. stop() ends it;
its access log stays readable after.
"""
import os
import pwd
import signal
import subprocess
import time

from daemon import LoopbackDaemon

__all__ = ["SquidProxy", "AUTH_HELPER"]

AUTH_HELPER = "/usr/lib/squid/basic_ncsa_auth"

_CONFIG = """\
http_port {host}:{port}
visible_hostname qv-test-proxy
pid_filename {scratch}/squid.pid
cache_log {scratch}/cache.log
logformat qv %rm %ru %>Hs %un
access_log stdio:{scratch}/access.log qv
cache_store_log none
cache deny all
coredump_dir {scratch}
netdb_filename none
shutdown_lifetime 0 seconds
dns_v4_first on
{auth}
http_access deny all
"""
_OPEN = "http_access allow all"
_LOGIN = """auth_param basic program {helper} {scratch}/passwords
auth_param basic realm qv-test
acl login proxy_auth REQUIRED
{guard}http_access allow login"""


class SquidProxy(LoopbackDaemon):
    """Squid listening on host:port; with login=(user, password), only for that login, or
    with login_for (a regex), that login only for the paths it matches."""

    name = "squid"
    error_log = "cache.log"
    # Squid writes each line of its log as a request ends and keeps nothing else worth a
    # clean shutdown, which takes it seconds: it is killed, a moment after the last request
    # so that its line is written (stop).
    stop_signal = signal.SIGKILL

    def __init__(self, port, host="127.0.0.1", login=None, login_for=None, binary="squid"):
        super().__init__(port, host)
        self.login = login
        self.login_for = login_for
        self.binary = binary

    def start(self, timeout=20):
        """Starts Squid and returns once it accepts connections; returns self."""
        self._make_scratch()
        auth = _OPEN
        if self.login:
            user, password = self.login
            hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                                    capture_output=True, text=True).stdout.strip()
            with open(os.path.join(self._scratch, "passwords"), "w") as handle:
                handle.write("%s:%s\n" % (user, hashed))
            guard = ("acl guarded urlpath_regex %s\nhttp_access allow !guarded\n"
                     % self.login_for if self.login_for else "")
            auth = _LOGIN.format(helper=AUTH_HELPER, scratch=self._scratch, guard=guard)
        path = os.path.join(self._scratch, "squid.conf")
        with open(path, "w") as handle:
            handle.write(_CONFIG.format(host=self.host, port=self.port, scratch=self._scratch,
                                        auth=auth))
        if os.geteuid() == 0:  # Squid drops to its own user, who must write its logs
            owner = pwd.getpwnam("proxy")
            for name in [""] + os.listdir(self._scratch):
                os.chown(os.path.join(self._scratch, name), owner.pw_uid, owner.pw_gid)
        return self._launch([self.binary, "-N", "-f", path], timeout, pause=0.05)

    def stop(self):
        if self._process is not None:
            time.sleep(0.2)
        super().stop()

    def requests(self):
        """Requests Squid handled so far (also after stop), in order, each "METHOD URL STATUS
        USER" ("-" for no user)."""
        # "error:transaction-end-before-headers": the connection that found it listening.
        return [line.strip() for line in self._access_log().splitlines()
                if line.strip() and not line.startswith("- error:")]
