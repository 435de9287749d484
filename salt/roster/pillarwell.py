"""Salt SSH roster: targets and their SSH settings from the Pillarwell service.

Select it with ``salt-ssh --roster pillarwell 'web*' test.ping`` (or ``roster: pillarwell``
in the master configuration). Settings come from the master's ``pillarwell`` mapping
(``socket``, ``timeout``).

Target types: ``glob`` (a pattern with ``*``, ``?``, ``[...]`` or ``{a,b}``), a plain minion
ID (a glob without wildcards: looked up as that one minion), ``pcre`` (a regular expression,
matched unanchored against NetBox names: write ``^...$`` to anchor it) and ``list`` (a list
or a comma-separated text of minion IDs, each looked up as one minion). Other target types
give no targets. A failure is logged and gives no targets.
"""

import importlib.util
import logging
import os
import sys

log = logging.getLogger(__name__)

__virtualname__ = "pillarwell"

_CLIENT_FILE = os.path.join("utils", "pillarwell_client.py")
_CLIENT_MODULE = "pillarwell_client_for_salt"

# Characters that make a glob target a pattern rather than one minion ID.
_GLOB_CHARS = frozenset("*?[]{}\\")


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


def _list_ids(tgt):
    if isinstance(tgt, str):
        tgt = tgt.split(",")
    ids = []
    for item in tgt or ():
        item = str(item).strip()
        if item and item not in ids:
            ids.append(item)
    return ids


def _requests(tgt, tgt_type):
    """The roster requests for a target: a list of (pattern, method) pairs, or None when
    the target type is not supported."""
    if tgt_type == "list":
        return [(i, "literal") for i in _list_ids(tgt)]
    if not isinstance(tgt, str):
        return None
    if tgt_type == "pcre":
        return [(tgt, "regex")]
    if tgt_type == "glob":
        return [(tgt, "glob" if _GLOB_CHARS.intersection(tgt) else "literal")]
    return None


def _entries(data, what):
    if data is None:  # nothing matched
        return {}
    if not isinstance(data, dict) or not all(isinstance(v, dict) for v in data.values()):
        raise ValueError("the roster answer for {} is not a map of entries".format(what))
    return data


def targets(tgt, tgt_type="glob", **kwargs):  # pylint: disable=unused-argument
    """Returns {minion ID: roster entry} for the target."""
    client, reason = _load_client()
    if reason:
        log.error("pillarwell: no roster targets: %s", reason)
        return {}
    wanted = _requests(tgt, tgt_type)
    if wanted is None:
        log.warning("pillarwell: target type %r is not supported by this roster "
                    "(use glob, pcre or list)", tgt_type)
        return {}
    if not wanted:
        return {}
    try:
        path, timeout = client.settings(__opts__)
        answers = client.Client(path, timeout).request(
            [[("cmd", "roster"), ("ptrn", p), ("method", m)] for p, m in wanted])
    except (client.PillarwellError, ValueError) as exc:
        log.error("pillarwell: no roster targets for %s target %r: %s", tgt_type, tgt, exc)
        return {}
    result = {}
    for pair in answers:
        ptrn = pair.original(b"ptrn")
        what = repr(ptrn.decode("utf-8", "replace")) if ptrn is not None else "the request"
        try:
            result.update(_entries(client.answer_of(pair), what))
        except (client.PillarwellError, ValueError) as exc:
            log.error("pillarwell: no roster entry for %s: %s", what, exc)
    log.debug("pillarwell: %d roster targets for %s target %r", len(result), tgt_type, tgt)
    return result
