"""Prints where the interpreter running this looks for the packages of an install prefix,
relative to that prefix: the first of its site directories that belongs to the prefix (Debian's
python3: /usr/local/lib/python3.X/dist-packages, its posix_local scheme, for /usr/local, and
/usr/lib/python3/dist-packages, its deb_system scheme, for /usr), or for a prefix it does not
search, the posix_prefix scheme's lib/python3.X/site-packages, which PYTHONPATH can name.

    python3 python_site_dir.py PREFIX
"""
import os
import site
import sys
import sysconfig


def install_root(path):
    """The prefix a site directory belongs to: what comes before its lib/pythonX.Y or lib/python3."""
    parts = path.split(os.sep)
    for i in range(len(parts) - 1, 0, -1):
        if parts[i - 1] == "lib" and parts[i].startswith("python"):
            return os.sep.join(parts[: i - 1]) or os.sep
    return None


def main():
    prefix = os.path.normpath(os.path.abspath(sys.argv[1]))
    for directory in site.getsitepackages():
        if install_root(os.path.normpath(directory)) == prefix:
            print(os.path.relpath(directory, prefix))
            return
    directory = sysconfig.get_path(
        "purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix}
    )
    print(os.path.relpath(directory, prefix))


main()
