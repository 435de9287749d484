"""The license-service simulator: authentication, search and date rendering."""

import json

import pytest


@pytest.mark.parametrize("token", ["", "wrong-token"])
def test_bearer_authentication(sim, fixtures_dir, token):
    r = sim.lic_get(token=token, license_name="web01.dc1.example.com")
    assert r.status_code == 401
    assert r.json() == json.loads((fixtures_dir / "licenses" / "error_401_unauthorized.json").read_text())


@pytest.mark.parametrize("minion,names", [
    ("web01.dc1.example.com", ["NGINX Plus"]),
    ("db01.dc1.example.com", ["PostgreSQL Enterprise", "Backup Agent"]),
    ("db02.dc2.example.com", ["Backup Agent", "Backup Agent"]),
    ("nobody.example.com", []),
])
def test_search_by_license_name(sim, minion, names):
    body = sim.lic_get(license_name=minion).json()
    assert body["total"] == len(names)
    assert [r["name"] for r in body["rows"]] == names
    assert all(r["license_name"] == minion for r in body["rows"])


def test_rows_newest_first_with_limit_and_offset(sim):
    all_rows = sim.lic_get().json()
    created = [r["created_at"]["datetime"] for r in all_rows["rows"]]
    assert created == sorted(created, reverse=True) and all_rows["total"] == 6
    page = sim.lic_get(limit=2, offset=1).json()
    assert page["total"] == 6 and page["rows"] == all_rows["rows"][1:3]


@pytest.mark.parametrize("date_format,time_format,date,datetime", [
    ("Y-m-d", "h:i A", "2024-04-26", "2024-04-26 04:43 PM"),
    ("D M d, Y", "g:iA", "Fri Apr 26, 2024", "Fri Apr 26, 2024 4:43PM"),
    ("d.m.Y", "H:i", "26.04.2024", "26.04.2024 16:43"),
])
def test_dates_follow_display_settings(fresh_sim, date_format, time_format, date, datetime):
    s = fresh_sim(edit=lambda w: w["licenses"].update(date_format=date_format, time_format=time_format))
    row = s.lic_get(license_name="cache01.dc2.example.com").json()["rows"][0]
    assert row["purchase_date"] == {"date": "2024-04-26", "formatted": date}
    assert row["created_at"] == {"datetime": "2024-04-26 16:43:03", "formatted": datetime}
    assert row["expiration_date"] is None


def test_unknown_endpoint_and_license(sim):
    r = sim.lic_get("/api/v1/hardware")
    assert r.status_code == 404 and r.json()["status"] == "error"
    missing = sim.lic_get("/api/v1/licenses/999").json()
    assert missing == {"status": "error", "messages": "License not found", "payload": None}
