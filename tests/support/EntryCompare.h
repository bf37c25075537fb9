// Whole-entry comparisons of what went out on the bus and what came back:
// all 64 bytes of a submission entry as the controller fetched it, all 16 of
// a completion as the controller posted it. A difference is reported field
// by field, by name, so a test states the whole entry it expects and no
// field (CDW2, CDW3, CDW13-15 included) goes unchecked.
#pragma once
#include <gtest/gtest.h>

#include "Nvme/Command.h"
#include "sim/NvmeDefinitions.h"

namespace testsupport {

// The first 64 bytes of a command request, the part that goes into the queue.
sim::nvme::SubmissionEntry AsSubmission(const NVME_COMMAND_REQUEST &request);

// Every byte of the fetched entry equals the expected one.
::testing::AssertionResult SameSubmission(const sim::nvme::SubmissionEntry &expected,
                                          const sim::nvme::SubmissionEntry &fetched);

// Every byte the caller received equals the entry the controller posted,
// phase tag included.
::testing::AssertionResult SameCompletion(const sim::nvme::CompletionEntry &posted,
                                          const NVME_COMPLETION_ENTRY &received);

}  // namespace testsupport
