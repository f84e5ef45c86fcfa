// Carries the shared library precompiled header (cmake/lib_pch.h).
