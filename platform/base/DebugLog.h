// Diagnostic output shared by both deliverables.
#pragma once

// Formats like printf into a 1024-byte buffer (at most 1023 characters; longer messages are cut)
// and hands the text to the system debug output. Adds no prefix and no newline. Formats
// nothing when no debug listener is present.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
