"""Tariff of 2024."""

LETTER = 0.95
PARCEL_PER_KG = 5.80


def price(kind: str, kilograms: float = 0.0) -> float:
    return LETTER if kind == "letter" else round(PARCEL_PER_KG * kilograms, 2)


def label(kilograms: float) -> str:
    return f"parcel of {kilograms} kg"


class Parcel:
    def __init__(self, kilograms: float) -> None:
        self.kilograms = kilograms

    def price(self) -> float:
        return price("parcel", self.kilograms)

    def insured_price(self, value: float) -> float:
        return round(self.price() + value / 100, 2)
