"""A test of every version of the postage tariffs, run by the pytest plugin
of quorvantide once per version, each pinned just after its start.

The manager is passed by keyword: mypy reads a marker's single callable
argument as the function it decorates, and a manager is callable."""

import pytest

import postage


@pytest.mark.each_version(manager=postage.versions)
def test_a_parcel_costs_more_than_a_letter(version: str) -> None:
    tariff = postage.versions.current
    assert tariff.__name__ == f"postage.{version}"
    assert tariff.price("parcel", 1.0) > tariff.price("letter")
