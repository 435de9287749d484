"""Salt itself for the tests: the Salt 3006 source and looseversion kept beside the
repository (<repo>/../shared/third_party), unpacked once per session into a temporary folder
and run with Debian's /usr/bin/python3 (scripts/install-deps installs what Salt imports).

Salt is configured in a temporary root per test module: `extension_modules` is a link to
the repository's salt/ tree, so Salt's own loader finds the modules where a master would.
No master or minion daemon runs: `salt-call --local` (file_client local), `salt-run` and
the roster loader all run in the calling process.
"""

import getpass
import json
import os
import pathlib
import shutil
import subprocess
import tarfile
import tempfile

import pytest
import yaml

REPO = pathlib.Path(__file__).resolve().parents[2]
SALT_TARBALL = "salt-3006.23.tar.gz"
LOOSEVERSION_TARBALL = "looseversion-1.3.0.tar.gz"
PYTHON = "/usr/bin/python3"


def _main_checkout():
    """The main checkout when REPO is a linked git worktree (its shared/ is beside that one)."""
    try:
        common = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--git-common-dir"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None
    if not common:
        return None
    return (REPO / common).resolve().parent


def third_party_dir():
    """PW_THIRD_PARTY_DIR, else the nearest shared/third_party beside the checkout or a folder
    above it (also for the main checkout of a worktree). Fails, never skips, when the
    tarballs are not there: CI must run these."""
    candidates = []
    if os.environ.get("PW_THIRD_PARTY_DIR"):
        candidates.append(pathlib.Path(os.environ["PW_THIRD_PARTY_DIR"]))
    else:
        # shared/third_party beside the checkout or beside one of the folders above it (a
        # clone made deeper in the same tree), and beside the main checkout of a worktree.
        for top in [REPO] + [_main_checkout() or REPO]:
            for parent in top.parents:
                d = parent / "shared" / "third_party"
                if d not in candidates:
                    candidates.append(d)
    for d in candidates:
        if (d / SALT_TARBALL).is_file() and (d / LOOSEVERSION_TARBALL).is_file():
            return d
    pytest.fail("the Salt tests need {} and {} in one of: {} (set PW_THIRD_PARTY_DIR to "
                "another folder)".format(SALT_TARBALL, LOOSEVERSION_TARBALL,
                                         ", ".join(str(d) for d in candidates)),
                pytrace=False)


class Salt:
    """An unpacked Salt: runs its entry points and Python snippets with it importable."""

    def __init__(self, top):
        self.top = pathlib.Path(top)
        self.source = self.top / "salt-3006"
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = "{}:{}".format(self.source, self.top)
        # Salt 3006 on Python 3.11 warns about modules it imports (crypt, spwd).
        self.env["PYTHONWARNINGS"] = "ignore"

    def run(self, script, *args, timeout=120):
        return subprocess.run([PYTHON, str(self.source / "scripts" / script), *args],
                              env=self.env, capture_output=True, text=True, timeout=timeout)

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def python(self, code, *args, timeout=120):
        return subprocess.run([PYTHON, "-c", code, *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout)


def unpack_salt():
    """Unpacks Salt into a new temporary folder; the caller removes it (Salt.remove)."""
    src = third_party_dir()
    top = tempfile.mkdtemp(prefix="pw-salt3006-", dir="/tmp")
    # Pythons that have tar extraction filters get the safe one.
    kwargs = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
    for name in (SALT_TARBALL, LOOSEVERSION_TARBALL):
        with tarfile.open(src / name) as tar:
            tar.extractall(top, **kwargs)
    return Salt(top)


def salt_root(tmp, socket_path):
    """A Salt root folder holding the extension modules link and the settings both the
    minion (salt-call --local) and the master (salt-run, roster) read. Returns its path."""
    root = pathlib.Path(tmp)
    (root / "conf").mkdir(parents=True, exist_ok=True)
    link = root / "extmods"
    if not link.exists():
        link.symlink_to(REPO / "salt")
    common = {
        # Paths below root_dir keep their place (Salt puts the others under it).
        "root_dir": str(root),
        "extension_modules": str(link),
        "user": getpass.getuser(),
        "pillarwell": {"socket": socket_path, "timeout": 120},
        "log_level_logfile": "info",
    }
    master = dict(common, log_file=str(root / "master.log"))
    with open(root / "conf" / "master", "w") as f:
        yaml.safe_dump(master, f)
    return root


def minion_conf(root, minion_id):
    """A minion configuration for salt-call --local as `minion_id`, with the pillarwell
    ext_pillar; returns its folder."""
    d = pathlib.Path(root) / ("minion-" + minion_id)
    d.mkdir(exist_ok=True)
    with open(pathlib.Path(root) / "conf" / "master") as f:
        common = yaml.safe_load(f)
    common.pop("log_file", None)
    minion = dict(common, **{
        "id": minion_id,
        "file_client": "local",
        "ext_pillar": [{"pillarwell": {}}],
        "log_file": str(d / "minion.log"),
        # Grains that ask DNS or probe hardware are not needed and take seconds.
        "enable_fqdns_grains": False,
        "enable_gpu_grains": False,
    })
    with open(d / "minion", "w") as f:
        yaml.safe_dump(minion, f)
    return d


def json_out(result):
    """The value of Salt's JSON outputter (`--out json`), failing with Salt's output."""
    assert result.returncode == 0, result.stdout + result.stderr
    try:
        return json.loads(result.stdout)
    except ValueError:
        raise AssertionError("not JSON:\n" + result.stdout + result.stderr) from None
