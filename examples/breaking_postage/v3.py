"""Tariff announced for 2035, written as if nobody called v2: `price` is
now `price_for`, a label needs a zone, and insurance is gone."""

LETTER = 1.50
PARCEL_BASE = 2.50
PARCEL_PER_KG = 5.25


def price_for(kind: str, kilograms: float = 0.0) -> float:
    return LETTER if kind == "letter" else round(PARCEL_BASE + PARCEL_PER_KG * kilograms, 2)


def label(kilograms: float, zone: str) -> str:
    return f"parcel of {kilograms} kg to zone {zone}"


class Parcel:
    def __init__(self, kilograms: float) -> None:
        self.kilograms = kilograms

    def price(self) -> float:
        return price_for("parcel", self.kilograms)
