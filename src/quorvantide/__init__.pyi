# The package resolves these names lazily, on first use (a module-level
# __getattr__); to a type checker they are plain names of the package.
from quorvantide._pinned import pinned as pinned
from quorvantide.version_manager import VersionManager as VersionManager

__all__ = ["VersionManager", "__version__", "pinned"]

__version__: str
