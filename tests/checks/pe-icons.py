#!/usr/bin/env python3
"""Lists the icon groups of a Windows executable in the order its resource directory holds them
(the first is the one Explorer shows for the file), each with the sizes of its images.

  pe-icons.py FILE        one line per group: "<id> <w>x<h> <w>x<h> ..." (256 for a 0 in the entry)

Reads the PE headers and the resource directory by their published layout; no imaging module.
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON = 3, 14


def main():
    data = open(sys.argv[1], "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit("not a PE file")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            s = table + 40 * i
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        sys.exit(f"RVA {rva:#x} is in no section")

    base = offset(rsrc_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield (None if name & 0x80000000 else name), target

    def leaf(target):
        # Down the language level to the data entry: (RVA, size).
        while target & 0x80000000:
            target = next(entries(target & 0x7FFFFFFF))[1]
        return struct.unpack_from("<II", data, base + target)

    types = dict(entries(0))
    icons = {}
    for ident, target in entries(types[RT_ICON] & 0x7FFFFFFF):
        icons[ident] = leaf(target)
    for ident, target in entries(types[RT_GROUP_ICON] & 0x7FFFFFFF):
        rva, _ = leaf(target)
        g = offset(rva)
        count = struct.unpack_from("<H", data, g + 4)[0]
        sizes = []
        for i in range(count):
            w, h, _, _, _, _, _, icon_id = struct.unpack_from("<BBBBHHIH", data, g + 6 + 14 * i)
            if icon_id not in icons:
                sys.exit(f"group {ident}: image {icon_id} is missing")
            sizes.append(f"{w or 256}x{h or 256}")
        print(ident if ident is not None else "(named)", " ".join(sizes))


if __name__ == "__main__":
    main()
