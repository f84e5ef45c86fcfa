import "fake-indexeddb/auto";
import { vi } from "vitest";

// The code logs what it only notes; the tests judge by results.
vi.spyOn(console, "warn").mockImplementation(() => {});
