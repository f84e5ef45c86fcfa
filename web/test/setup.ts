import "fake-indexeddb/auto";
import { afterEach, expect, vi } from "vitest";
import { sentProblems } from "./contract";

// The code logs what it only notes; the tests judge by results.
vi.spyOn(console, "warn").mockImplementation(() => {});

// A call the program would refuse or misread fails the test that sent it.
afterEach(() => {
  const problems = sentProblems.splice(0);
  expect(problems, "arguments the program does not read as sent (web/contract/calls.json)").toEqual([]);
});
