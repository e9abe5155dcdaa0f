"""Tariff announced for 2035, typed in with a decimal comma."""

LETTER = 1.50
PARCEL_BASE = float("2,50")
PARCEL_PER_KG = 5.25


def price(kind: str, kilograms: float = 0.0) -> float:
    return LETTER if kind == "letter" else round(PARCEL_BASE + PARCEL_PER_KG * kilograms, 2)
