"""Files written whole or not at all, as the command-line tools write theirs."""
import os
import secrets


def write_atomically(path, chunks):
    """Writes the byte chunks to a new file beside `path`, syncs it and renames
    it over `path`, then syncs the folder. On any failure the temporary file is
    removed and `path` is left as it was."""
    with Replacement(path) as replacement:
        replacement.write(chunks)
        replacement.commit()


class Replacement:
    """One file written beside `path` and synced, renamed over `path` by
    commit(): several can be written whole before any is renamed, so that a
    failed write leaves every path as it was. Without commit() the temporary
    file is removed when the block ends."""

    def __init__(self, path):
        self.path = os.fspath(path)
        folder = os.path.dirname(os.path.abspath(self.path))
        self.temporary = os.path.join(folder, f".{os.path.basename(self.path)}.{secrets.token_hex(6)}.tmp")
        self._committed = False

    def __enter__(self):
        return self

    def write(self, chunks):
        fd = os.open(self.temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        with os.fdopen(fd, "wb") as file:
            for chunk in chunks:
                file.write(chunk)
            file.flush()
            os.fsync(file.fileno())

    def commit(self):
        os.replace(self.temporary, self.path)
        self._committed = True
        sync_folder(os.path.dirname(os.path.abspath(self.path)))

    def __exit__(self, *exc):
        if not self._committed:
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:
                pass


def sync_folder(folder):
    """Syncs the folder, where the file system allows it."""
    try:
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(folder_fd)
    except OSError:
        pass  # some file systems refuse to sync a folder; the rename stands
    finally:
        os.close(folder_fd)
