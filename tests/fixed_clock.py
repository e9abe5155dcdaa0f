"""The one stand-in for the module's `datetime` the tests use: now() returns a
chosen moment, everything else is the real class."""


class FixedClock:
    """now() gives `moment`; calling it makes a real datetime, and with
    record=True each call's arguments are kept in `made`."""

    def __init__(self, real, moment, *, record=False):
        self._real = real
        self.moment = moment
        self.made = [] if record else None

    def now(self):
        return self.moment

    def __call__(self, *args, **kwargs):
        if self.made is not None:
            self.made.append(args)
        return self._real(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._real, name)
