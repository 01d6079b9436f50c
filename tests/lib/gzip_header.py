"""The gzip header of a file that two builds must make the same bytes of."""

from checks import check

# What `gzip -n`, and Python's gzip given no name and a time of 0, write
# first: the magic bytes, the method (deflate), no flag set (no file
# name, comment, extra field, header CRC or text mark) and no time stamp.
PLAIN = (b"\x1f\x8b\x08", b"\0", b"\0\0\0\0")


def plain_gzip_header(name, path):
    """The gzip member at `path` names no file and bears no date, as `gzip
    -n` writes it: two runs a second apart, or of files named apart, give
    the same bytes."""
    with open(path, "rb") as f:
        header = f.read(10)
    check(f"{name}: a gzip header with no flag set (no file name, comment or extra field)"
          " and no time stamp", (header[:3], header[3:4], header[4:8]), PLAIN)
