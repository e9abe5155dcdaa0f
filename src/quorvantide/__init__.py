"""Keep dated versions of a package side by side and hand out the one in force.

The class lives in :mod:`quorvantide.version_manager`::

    from quorvantide.version_manager import VersionManager
"""
