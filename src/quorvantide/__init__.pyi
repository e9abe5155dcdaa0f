# The package resolves both names lazily, on first use (a module-level
# __getattr__); to a type checker they are plain names of the package.
from quorvantide.version_manager import VersionManager as VersionManager

__all__ = ["VersionManager", "__version__"]

__version__: str
