# Removes a data directory from a DLL built by the linker, which always
# writes a relocation and an export table into DLLs: "relocs" also marks
# the image as stripped of relocations.
import sys

import pefile

src, dst, what = sys.argv[1:4]
pe = pefile.PE(src)
index = {"exports": 0, "relocs": 5}[what]
pe.OPTIONAL_HEADER.DATA_DIRECTORY[index].VirtualAddress = 0
pe.OPTIONAL_HEADER.DATA_DIRECTORY[index].Size = 0
if what == "relocs":
    pe.FILE_HEADER.Characteristics |= 0x0001
    pe.OPTIONAL_HEADER.DllCharacteristics &= ~0x0040
pe.write(dst)
