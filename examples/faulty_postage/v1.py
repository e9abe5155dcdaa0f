"""Tariff of 2024."""

LETTER = 0.95
PARCEL_PER_KG = 5.80


def price(kind: str, kilograms: float = 0.0) -> float:
    return LETTER if kind == "letter" else round(PARCEL_PER_KG * kilograms, 2)
