// Carries the shared test precompiled header (cmake/test_pch.h).
