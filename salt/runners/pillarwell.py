"""Runner: Salt roles known to NetBox, and the minions that carry them, from Pillarwell.

    salt-run pillarwell.rolelst
    salt-run pillarwell.rolelst sub=True
    salt-run pillarwell.roles role=web.frontend
    salt-run pillarwell.roles role=web,db filter=site:dc1 objecttype=vms

Settings come from the master's ``pillarwell`` mapping (``socket``, ``timeout``). Failures
raise an error that salt-run reports (non-zero exit status).
"""

import importlib.util
import logging
import os
import sys

log = logging.getLogger(__name__)

__virtualname__ = "pillarwell"

_CLIENT_FILE = os.path.join("utils", "pillarwell_client.py")
_CLIENT_MODULE = "pillarwell_client_for_salt"


try:
    from salt.exceptions import CommandExecutionError
except ImportError:  # outside a Salt master (tests, tools)

    class CommandExecutionError(Exception):
        """Stands in for Salt's exception of the same name."""


_OBJECT_TYPES = {"devices": 1, "vms": 2, "both": 3}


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


def _client():
    client, reason = _load_client()
    if reason:
        raise CommandExecutionError(reason)
    try:
        path, timeout = client.settings(__opts__)
    except ValueError as exc:
        raise CommandExecutionError(str(exc))
    return client, client.Client(path, timeout)


def _flag(name, value):
    if isinstance(value, bool):
        return value
    if isinstance(value, str) and value.lower() in ("true", "yes", "1", "false", "no", "0"):
        return value.lower() in ("true", "yes", "1")
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    raise CommandExecutionError("{} must be true or false, not {!r}".format(name, value))


def _role_text(role):
    if role is None:
        return None
    if isinstance(role, (list, tuple)):
        names = [str(r).strip() for r in role]
    elif isinstance(role, str):
        names = [r.strip() for r in role.split(",")]
    else:
        raise CommandExecutionError("role must be a text or a list, not {!r}".format(role))
    names = [n for n in names if n]
    return ",".join(names) if names else None


def _filters(filter_):
    if filter_ is None:
        return []
    if isinstance(filter_, dict):
        items = []
        for key, values in filter_.items():
            values = values if isinstance(values, (list, tuple)) else [values]
            items.extend("{}:{}".format(key, v) for v in values)
        return items
    items = [filter_] if isinstance(filter_, str) else filter_
    if not isinstance(items, (list, tuple)):
        raise CommandExecutionError("filter must be key:value or a list of them")
    for item in items:
        if not isinstance(item, str) or ":" not in item:
            raise CommandExecutionError(
                "invalid filter {!r}: a filter is key:value (a NetBox filter name, a colon "
                "and its value)".format(item))
    return list(items)


def rolelst(sub=False):
    """Every Salt role defined in NetBox, sorted; with ``sub=True`` also the parent roles
    of dotted names (web.frontend adds web)."""
    client, pw = _client()
    try:
        return pw.rolelst(_flag("sub", sub))
    except client.PillarwellError as exc:
        raise CommandExecutionError("pillarwell rolelst failed: {}".format(exc))


# `filter` is the name salt-run users type (filter=site:dc1).
def roles(role=None, filter=None, objecttype="both", sub=False):  # pylint: disable=W0622
    """A map from role to the minions that carry it.

    role
        Role names, comma-separated or a list; none means every role carried by a minion.
    filter
        A NetBox filter ``key:value`` (for example ``site:dc1``), a list of them, or a
        mapping key -> value(s). Several values of one key widen the match.
    objecttype
        ``devices``, ``vms`` or ``both`` (default).
    sub
        Also search the parent roles of dotted names (web.frontend also searches web).
    """
    kind = _OBJECT_TYPES.get(str(objecttype).lower())
    if kind is None:
        raise CommandExecutionError(
            "objecttype must be devices, vms or both, not {!r}".format(objecttype))
    client, pw = _client()
    try:
        return pw.roles(_role_text(role), _filters(filter), kind, _flag("sub", sub))
    except client.PillarwellError as exc:
        raise CommandExecutionError("pillarwell roles failed: {}".format(exc))
