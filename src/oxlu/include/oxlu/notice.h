// Notices: what an operator should know about the files but what stops
// nothing (a duplicated list entry, a damaged record left alone).
#pragma once

extern "C" {

// Says it on standard error, one line, each text once until
// oxlu_forget_notices (a start-up calls it, so that each start-up says each
// thing once).
void oxlu_notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void oxlu_forget_notices();
// In a child process: the notices' lock is a new one (a thread of the parent
// may have held it); what was said stays said.
void oxlu_forget_parent_notices();

}  // extern "C"
