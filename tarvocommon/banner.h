// Start-up banner shared by the receiver and the transmitter.
#pragma once

// Writes the program's start-up banner on the standard error: the name (or, when name is
// null or empty, Program_Name or the executable's path) with the optional extra text, the
// release line with the number of installed patches, the build revision and the contact
// block; the executable's modification time goes to the message log as a notice.
// Returns nothing; write failures are not reported.
void banner(const char* name, const char* extra);
