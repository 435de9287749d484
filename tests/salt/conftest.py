"""Fixtures of the Salt module tests; they live in salt_helpers with the other helpers."""

from salt_helpers import client, fake_service, live, missing_socket  # noqa: F401
