"""External pillar: a minion's inventory from the Pillarwell service.

Master configuration::

    pillarwell:
      socket: /run/pillarwell/server.sock
      timeout: 60
    ext_pillar:
      - pillarwell: {}
      # or, with settings of its own and the data nested under one key:
      # - pillarwell: {socket: /run/pillarwell/server.sock, timeout: 30, key: inventory}

The minion's record (keys "ID", "netbox", "vault", "licensing", "is_virtual") is returned as
its pillar data. A failure (no answer, an error answer) is logged and gives this minion an
empty pillar from this source; the rest of the pillar still renders.
"""

import importlib.util
import logging
import os
import sys

log = logging.getLogger(__name__)

__virtualname__ = "pillarwell"

_CLIENT_FILE = os.path.join("utils", "pillarwell_client.py")
_CLIENT_MODULE = "pillarwell_client_for_salt"


def _load_client():
    """The protocol client is the file utils/pillarwell_client.py of the tree this module is
    in (extension_modules, a synced extmods folder or the package's /usr/share/pillarwell/salt),
    looked up beside this module's folder, also through a symbolic link to this file. Salt's
    loader cannot import siblings by package name, so the file is loaded by its path, once
    per process. Returns (module, None) or (None, reason)."""
    tried = []
    for here in (os.path.abspath(__file__), os.path.realpath(__file__)):
        path = os.path.join(os.path.dirname(os.path.dirname(here)), _CLIENT_FILE)
        if path in tried:
            continue
        tried.append(path)
        if not os.path.isfile(path):
            continue
        cached = sys.modules.get(_CLIENT_MODULE)
        if cached is not None and getattr(cached, "__file__", None) == path:
            return cached, None
        try:
            spec = importlib.util.spec_from_file_location(_CLIENT_MODULE, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        except Exception as exc:  # pylint: disable=broad-except
            return None, "cannot load the Pillarwell client {}: {}".format(path, exc)
        sys.modules[_CLIENT_MODULE] = module
        return module, None
    return None, "the Pillarwell client was not found (looked for {})".format(", ".join(tried))


def __virtual__():
    _, reason = _load_client()
    if reason:
        return False, reason
    return __virtualname__


def ext_pillar(minion_id, pillar, *args, **kwargs):  # pylint: disable=unused-argument
    """Returns the inventory record of `minion_id`, nested under `key` when that option is
    given. Options `socket` and `timeout` override the master's `pillarwell` settings."""
    client, reason = _load_client()
    if reason:
        log.error("pillarwell: no pillar data for minion %s: %s", minion_id, reason)
        return {}
    if [a for a in args if a is not None]:
        log.warning("pillarwell: positional ext_pillar arguments are ignored; "
                    "give options as a mapping (socket, timeout, key)")
    key = kwargs.get("key")
    try:
        path, timeout = client.settings(__opts__, kwargs)
        if key is not None and (not isinstance(key, str) or not key):
            raise ValueError("pillarwell: 'key' must be a non-empty text")
        data = client.Client(path, timeout).inventory(minion_id)
    except (client.PillarwellError, ValueError) as exc:
        log.error("pillarwell: no pillar data for minion %s: %s", minion_id, exc)
        return {}
    if not isinstance(data, dict):
        log.error("pillarwell: no pillar data for minion %s: the answer is not a JSON object",
                  minion_id)
        return {}
    log.debug("pillarwell: pillar data for minion %s with keys %s", minion_id, sorted(data))
    return {key: data} if key else data
