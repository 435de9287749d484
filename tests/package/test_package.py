"""The Debian package: its control data and files, lintian, and a full install, reinstall and
purge with dpkg into a scratch root.

The scratch install runs dpkg itself (`--root`, maintainer scripts run outside a chroot with
DPKG_ROOT set, as dpkg does for such roots). The scripts' PATH holds only stand-ins for the
account and systemd tools, which act on the scratch root's own passwd and group files and
record their calls, and a few harmless shell tools; anything else the scripts called would
not be found and fail the test. The host's account files are checked to be untouched.

PW_DEB names a package to test instead of building one with scripts/package.
"""

import gzip
import hashlib
import importlib.util
import os
import pathlib
import re
import shutil
import stat
import subprocess
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

EXPECTED_FILES = {
    # path: mode
    "usr/bin/pillarwell": 0o755,
    "usr/bin/pillarwell-query": 0o755,
    "lib/systemd/system/pillarwell.service": 0o644,
    "etc/default/pillarwell": 0o644,
    "usr/share/doc/pillarwell/README.md": 0o644,
    "usr/share/doc/pillarwell/SALT.md": 0o644,
    "usr/share/doc/pillarwell/copyright": 0o644,
    "usr/share/doc/pillarwell/changelog.gz": 0o644,
    "usr/share/man/man8/pillarwell.8.gz": 0o644,
    "usr/share/man/man1/pillarwell-query.1.gz": 0o644,
    "usr/share/doc/pillarwell/examples/pillarwell.xml": 0o644,
    "usr/share/doc/pillarwell/examples/pillarwell.toml": 0o644,
    "usr/share/doc/pillarwell/examples/pillarwell.yaml": 0o644,
    "usr/share/doc/pillarwell/examples/pillarwell.json": 0o644,
    "usr/share/pillarwell/salt/pillar/pillarwell.py": 0o644,
    "usr/share/pillarwell/salt/roster/pillarwell.py": 0o644,
    "usr/share/pillarwell/salt/runners/pillarwell.py": 0o644,
    "usr/share/pillarwell/salt/utils/pillarwell_client.py": 0o644,
}


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    given = os.environ.get("PW_DEB")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run([str(REPO / "scripts" / "package"), str(out)], capture_output=True,
                       text=True, timeout=3000)
    assert r.returncode == 0, r.stderr
    return pathlib.Path(r.stdout.strip().splitlines()[-1])


def changelog_version():
    return subprocess.run(["dpkg-parsechangelog", "-l", str(REPO / "packaging/debian/changelog"),
                           "-S", "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_control_data(deb):
    def field(name):
        return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True,
                              text=True, check=True).stdout.strip()

    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert field("Package") == "pillarwell"
    assert field("Version") == changelog_version()
    assert field("Architecture") == arch
    assert deb.name == "pillarwell_%s_%s.deb" % (changelog_version(), arch)
    depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
    assert "adduser" in depends and "libc6" in depends
    conffiles = subprocess.run(["dpkg-deb", "-I", str(deb), "conffiles"], capture_output=True,
                               text=True, check=True).stdout.split()
    assert conffiles == ["/etc/default/pillarwell"]


def test_files_owners_and_modes(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _, _, _, path = line.split(None, 5)
        assert owner == "root/root", line
        if mode.startswith("-"):
            files[path[2:]] = mode
    for path, mode in EXPECTED_FILES.items():
        assert path in files, path
        assert files[path] == stat.filemode(stat.S_IFREG | mode), path
    assert not [p for p in files if "__pycache__" in p or p.endswith(".pyc")]
    assert not [p for p in files if p.startswith(("run/", "var/run/"))]


def test_lintian_reports_no_errors(deb):
    r = subprocess.run(["lintian", "--fail-on", "error", str(deb)], capture_output=True,
                       text=True, timeout=900)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert r.returncode == 0 and not errors, r.stdout + r.stderr


def test_binaries_are_hardened(deb, tmp_path):
    """Built like any Debian package: full RELRO, stack protector, checked libc calls."""
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path)], check=True)
    for name in ("pillarwell", "pillarwell-query"):
        path = str(tmp_path / "usr/bin" / name)
        dynamic = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True,
                                 check=True).stdout
        segments = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True,
                                  check=True).stdout
        symbols = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True,
                                 text=True, check=True).stdout
        assert "GNU_RELRO" in segments, name
        assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic), name
        assert "__stack_chk_fail" in symbols, name
    daemon_symbols = subprocess.run(["readelf", "--dyn-syms", "-W",
                                     str(tmp_path / "usr/bin/pillarwell")],
                                    capture_output=True, text=True, check=True).stdout
    assert re.search(r"__\w+_chk@", daemon_symbols), "no fortified libc call"


# --- scratch install -------------------------------------------------------------------------

# Stand-ins: each records "name args" in $STUB_LOG. The account tools act on
# $DPKG_ROOT/etc/passwd and $DPKG_ROOT/etc/group.
STUBS = {
    "getent": r"""
        db="$DPKG_ROOT/etc/$1"
        grep "^$2:" "$db" 2>/dev/null || exit 2
    """,
    "addgroup": r"""
        for a in "$@"; do name="$a"; done
        n=$(wc -l <"$DPKG_ROOT/etc/group")
        echo "$name:x:$((900 + n)):" >>"$DPKG_ROOT/etc/group"
    """,
    "adduser": r"""
        case " $* " in
        *" --system "*)
          group=""; prev=""
          for a in "$@"; do [ "$prev" = --ingroup ] && group="$a"; prev="$a"; name="$a"; done
          gid=$(grep "^$group:" "$DPKG_ROOT/etc/group" | cut -d: -f3)
          n=$(wc -l <"$DPKG_ROOT/etc/passwd")
          echo "$name:x:$((800 + n)):$gid::/nonexistent:/usr/sbin/nologin" >>"$DPKG_ROOT/etc/passwd"
          ;;
        *)
          set -- $(echo "$*" | sed 's/--quiet//')
          sed -i "/^$2:/{s/:\$/:$1/;t;s/\$/,$1/}" "$DPKG_ROOT/etc/group"
          ;;
        esac
    """,
    "id": r"""
        gid=$(grep "^$2:" "$DPKG_ROOT/etc/passwd" | cut -d: -f4)
        primary=$(grep "^[^:]*:[^:]*:$gid:" "$DPKG_ROOT/etc/group" | cut -d: -f1)
        others=$(grep -E "[:,]$2(,|\$)" "$DPKG_ROOT/etc/group" | cut -d: -f1 | tr '\n' ' ')
        echo $primary $others
    """,
    "deb-systemd-helper": r"""
        case "$1" in debian-installed|--quiet) exit 1;; esac
    """,
    "deb-systemd-invoke": "",
    "systemctl": "",
    "ldconfig": "",
    "start-stop-daemon": "",
}
HARMLESS = ["sh", "dash", "grep", "sed", "cut", "tr", "wc", "cat", "echo", "rm", "dpkg-deb",
            "dpkg-split", "tar", "xz", "diff"]


def make_path(tmp):
    stubs = tmp / "stubs"
    stubs.mkdir()
    for name, body in STUBS.items():
        p = stubs / name
        p.write_text('#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n%s' % (name, textwrap.dedent(body)))
        p.chmod(0o755)
    for tool in HARMLESS:
        real = subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True,
                              text=True).stdout.strip()
        if real:
            (stubs / tool).symlink_to(real)
    return str(stubs)


def host_accounts():
    return {p: hashlib.sha256(open(p, "rb").read()).hexdigest()
            for p in ("/etc/passwd", "/etc/group")}


class Scratch:
    def __init__(self, tmp):
        self.root = tmp / "root"
        for d in ("etc", "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
            (self.root / d).mkdir(parents=True)
        (self.root / "var/lib/dpkg/status").write_text("")
        (self.root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
        (self.root / "etc/group").write_text("root:x:0:\n")
        self.log = tmp / "calls.log"
        self.log.write_text("")
        self.env = {"PATH": make_path(tmp), "STUB_LOG": str(self.log), "LC_ALL": "C"}

    def dpkg(self, *args):
        cmd = [shutil.which("dpkg"), "--root=%s" % self.root,
               "--log=%s" % (self.root / "var/log/dpkg.log"),
               "--force-script-chrootless", "--force-depends", "--force-unsafe-io", *args]
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        return r

    def script(self, name, *args):
        env = dict(self.env, DPKG_ROOT=str(self.root))
        path = self.root / "var/lib/dpkg/info" / ("pillarwell." + name)
        r = subprocess.run([str(path), *args], env=env, capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr

    def calls(self, *names):
        """Recorded calls (of the named tools only), then forget them."""
        lines = self.log.read_text().splitlines()
        self.log.write_text("")
        return [line for line in lines if line.split(" ")[0] in names]

    def accounts(self):
        passwd = {l.split(":")[0]: l.split(":") for l in
                  (self.root / "etc/passwd").read_text().splitlines()}
        group = {l.split(":")[0]: l.split(":") for l in
                 (self.root / "etc/group").read_text().splitlines()}
        return passwd, group


ACCOUNT_TOOLS = ("addgroup", "adduser")


def test_install_reinstall_and_purge_in_a_scratch_root(deb, tmp_path):
    before = host_accounts()
    s = Scratch(tmp_path)

    s.dpkg("-i", str(deb))
    for path, mode in EXPECTED_FILES.items():
        st = (s.root / path).stat()
        assert stat.S_IMODE(st.st_mode) == mode, path
    r = subprocess.run([str(s.root / "usr/bin/pillarwell"), "-v"], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0 and r.stdout.strip(), r.stderr
    with gzip.open(str(s.root / "usr/share/doc/pillarwell/changelog.gz"), "rt") as f:
        assert f.readline().startswith("pillarwell (%s)" % changelog_version())
    assert (s.root / "lib/systemd/system/pillarwell.service").read_text() == \
        (REPO / "packaging/pillarwell.service").read_text()

    # First installation: group salt, then the system user in it; the unit is not enabled.
    calls = s.calls(*ACCOUNT_TOOLS, "deb-systemd-helper", "deb-systemd-invoke", "systemctl")
    assert calls[:2] == ["addgroup --system --quiet salt",
                         "adduser --system --quiet --ingroup salt --home /nonexistent "
                         "--no-create-home --shell /usr/sbin/nologin pillarwell"]
    assert not [c for c in calls if " enable " in c + " " or c.startswith(("systemctl",
                                                                           "deb-systemd-invoke"))]
    assert "deb-systemd-helper update-state pillarwell.service" in calls
    passwd, group = s.accounts()
    assert passwd["pillarwell"][3] == group["salt"][2]

    # Installing the same package again goes through the upgrade path: nothing to create.
    s.dpkg("-i", str(deb))
    assert s.calls(*ACCOUNT_TOOLS) == []
    assert s.accounts() == (passwd, group)

    # The Salt modules load from the installed tree and find its client.
    tree = s.root / "usr/share/pillarwell/salt"
    for kind in ("pillar", "roster", "runners"):
        spec = importlib.util.spec_from_file_location("installed_" + kind,
                                                      str(tree / kind / "pillarwell.py"))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        assert mod.__virtual__() == "pillarwell"
        client, _ = mod._load_client()
        assert client.__file__ == str(tree / "utils" / "pillarwell_client.py")

    # Purge: files, conffile and log gone, systemd state purged, the account kept.
    (s.root / "var/log/pillarwell.log").write_text("x\n")
    s.dpkg("--purge", "pillarwell")
    assert not (s.root / "usr/bin/pillarwell").exists()
    assert not (s.root / "etc/default/pillarwell").exists()
    assert not (s.root / "var/log/pillarwell.log").exists()
    assert "deb-systemd-helper purge pillarwell.service" in s.calls("deb-systemd-helper")
    assert s.accounts() == (passwd, group)

    assert host_accounts() == before


@pytest.mark.parametrize("passwd, group, want_calls, want_groups", [
    # The group exists (made by Salt's packages): only the user is added.
    ("", "salt:x:990:salt\n",
     ["adduser --system --quiet --ingroup salt --home /nonexistent --no-create-home "
      "--shell /usr/sbin/nologin pillarwell"], ["salt"]),
    # An earlier account with a group of its own gets the group salt as well.
    ("pillarwell:x:991:992::/nonexistent:/usr/sbin/nologin\n",
     "salt:x:990:\npillarwell:x:992:\n", ["adduser --quiet pillarwell salt"],
     ["pillarwell", "salt"]),
    # Everything in place: nothing is called.
    ("pillarwell:x:991:990::/nonexistent:/usr/sbin/nologin\n", "salt:x:990:\n", [], ["salt"]),
], ids=["group-exists", "user-in-another-group", "all-in-place"])
def test_postinst_account_steps(deb, tmp_path, passwd, group, want_calls, want_groups):
    s = Scratch(tmp_path)
    s.dpkg("--unpack", str(deb))
    s.calls()
    (s.root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n" + passwd)
    (s.root / "etc/group").write_text("root:x:0:\n" + group)
    before = host_accounts()
    s.script("postinst", "configure", "")
    assert s.calls(*ACCOUNT_TOOLS) == want_calls
    groups = subprocess.run([str(pathlib.Path(s.env["PATH"]) / "id"), "-nG", "pillarwell"],
                            env=dict(s.env, DPKG_ROOT=str(s.root)), capture_output=True,
                            text=True, check=True).stdout.split()
    assert sorted(groups) == want_groups
    s.script("postinst", "configure", "")  # idempotent
    assert s.calls(*ACCOUNT_TOOLS) == []
    assert host_accounts() == before


def test_maintainer_scripts_are_posix_sh():
    for name in ("postinst", "prerm", "postrm"):
        path = REPO / "packaging/debian" / name
        assert path.read_text().startswith("#!/bin/sh\n")
        assert os.access(str(path), os.X_OK)
        r = subprocess.run(["dash", "-n", str(path)], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert re.search(r"^set -e$", path.read_text(), re.M)
