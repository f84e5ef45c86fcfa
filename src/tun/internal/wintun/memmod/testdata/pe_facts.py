# Facts about the test DLLs, read with pefile, for the loader test to check
# against: one "file key value" line each.
import sys

import pefile

out = []
for path in sys.argv[2:]:
    name = path.rsplit("/", 1)[-1]
    pe = pefile.PE(path)
    out.append(f"{name} machine {pe.FILE_HEADER.Machine:x}")
    out.append(f"{name} imagebase {pe.OPTIONAL_HEADER.ImageBase:x}")
    relocs = pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size
    out.append(f"{name} relocs {1 if relocs else 0}")
    tls = 0
    if hasattr(pe, "DIRECTORY_ENTRY_TLS"):
        va = pe.DIRECTORY_ENTRY_TLS.struct.AddressOfCallBacks
        while va:
            cb = pe.get_qword_at_rva(va - pe.OPTIONAL_HEADER.ImageBase + tls * 8)
            if not cb:
                break
            tls += 1
    out.append(f"{name} tls {tls}")
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        for s in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            if s.name:
                out.append(f"{name} export {s.name.decode()} {s.address:x}")
with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
