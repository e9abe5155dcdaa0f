"""Tariff from July 2025: letters dearer, parcels priced with a base fee."""

LETTER = 1.10
PARCEL_BASE = 2.00
PARCEL_PER_KG = 4.90


def price(kind: str, kilograms: float = 0.0) -> float:
    return LETTER if kind == "letter" else round(PARCEL_BASE + PARCEL_PER_KG * kilograms, 2)
