// The installation file and the version resource of the driver file, as
// text generated from the driver's own names (checked against golden files).
#include "lwf/driver.h"

namespace velkor::lwf {

// Returns a static string, so the caller must not free it. The raw literal keeps quotes and
// backslashes as written, and the text begins at the first semicolon with no leading newline.
// Sections refer to each other by name: all four architecture sections lead to Install, and
// Install.Services and Install.Remove.Services are found by adding a suffix to that name, so
// renaming it means renaming them too. The service name velkor must agree between Ndi,Service,
// AddService and DelService, and velkor.sys between the copy list, the source disk entries and
// ServiceBinary. Percent-delimited names such as %Vprov% resolve through the Strings section.
const char* InfText() {
  return R"INF(;-------------------------------------------------------------------------
; velkor_lwf.inf
; Velkor NDIS LightWeight Filter
;-------------------------------------------------------------------------

[version]
Signature       = "$Windows NT$"
Class           = NetService
ClassGUID       = {4D36E974-E325-11CE-BFC1-08002BE10318}
Provider        = %Vprov%
CatalogFile     = velkor.cat
PnpLockdown     = 1
DriverVer       = 05/02/2025,3.6.1.1

[Manufacturer]
%Vprov% = VELKOR, NTx86, NTia64, NTamd64, NTarm64

[VELKOR.NTx86]
%VELKOR_Desc% = Install, nt_velkor

[VELKOR.NTia64]
%VELKOR_Desc% = Install, nt_velkor

[VELKOR.NTamd64]
%VELKOR_Desc% = Install, nt_velkor

[VELKOR.NTarm64]
%VELKOR_Desc% = Install, nt_velkor

[Install]
AddReg          = Install.Registration
Characteristics = 0x40000
NetCfgInstanceId = "{060C8D54-44F3-4E56-9A18-F581268A3B21}"
CopyFiles       = Install.Files

[SourceDisksNames]
1 = %VELKOR_Desc%,velkor.sys,,

[SourceDisksFiles]
velkor.sys = 1

[DestinationDirs]
DefaultDestDir       = 12
Install.Files = 12

[Install.Files]
velkor.sys,,,2

[Install.Registration]
HKR, Ndi,Service,,"velkor"
HKR, Ndi,CoServices,0x00010000,"velkor"
HKR, Ndi,HelpText,,%VELKOR_HelpText%
HKR, Ndi,FilterClass,,compression
HKR, Ndi,FilterType,0x00010001,2
HKR, Ndi\Interfaces,UpperRange,,"noupper"
HKR, Ndi\Interfaces,LowerRange,,"ndis5,ndis4"
HKR, Ndi\Interfaces,FilterMediaTypes,,"ethernet, wan, ppip, bluetooth, ndis5, nolower"
HKR, Ndi,FilterRunType,0x00010001,1

[Install.Services]
AddService = velkor,, Install.Service

[Install.Service]
DisplayName    = %VELKOR_Desc%
ServiceType    = 1 ; SERVICE_KERNEL_DRIVER
StartType      = 1 ; SERVICE_SYSTEM_START
ErrorControl   = 1 ; SERVICE_ERROR_NORMAL
ServiceBinary  = %12%\velkor.sys
LoadOrderGroup = NDIS
Description    = %VELKOR_Desc%
AddReg         = Install.Parameters

[Install.Remove.Services]
DelService = velkor,0x200 ; SPSVCINST_STOPSERVICE

[Install.Parameters]
HKR, Parameters, NdisImPlatformBindingOptions,0x00010001,2

[Strings]
Vprov            = "Velkor"
VELKOR_Desc      = "Velkor LightWeight Filter"
VELKOR_HelpText  = "Velkor NDIS LightWeight Filter"
)INF";
}

const char* VersionResourceText() {
  return R"RC(VS_VERSION_INFO VERSIONINFO
 FILEVERSION 3,6,1,1
 PRODUCTVERSION 1,0,0,1
 FILEFLAGSMASK 0x3fL
 FILEFLAGS 0x0L
 FILEOS 0x40004L
 FILETYPE 0x3L
 FILESUBTYPE 0x6L
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "000004b0"
        BEGIN
            VALUE "Comments", "Velkor NDIS LightWeight Filter"
            VALUE "FileDescription", "Velkor NDIS Filter driver"
            VALUE "FileVersion", "3.6.1.1"
            VALUE "InternalName", "velkor"
            VALUE "OriginalFilename", "velkor.sys"
            VALUE "ProductName", "Velkor LightWeight Filter"
            VALUE "ProductVersion", "1.0.0.1"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x0, 1200
    END
END
)RC";
}

}  // namespace velkor::lwf
