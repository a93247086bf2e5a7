/*
 * The event sequence counter: the EventSeqNumber that each numbered event
 * carries, and its copy in the configuration attribute.
 *
 * The attribute always lies above every number given out, on storage: a
 * number is only given once an attribute value above it has been forced to
 * storage, so that no restart, kill or power cut can give it out again. The
 * attribute is set a block ahead of the counter (KQL_EVENT_SEQ_RESERVE), one
 * durable write per block; the next block is asked for while numbers of the
 * current one are left, so that numbering rarely waits for it. At rest (a
 * pass that leaves nothing queued, the exit) the attribute is set to the
 * exact next number.
 *
 * geventseqnumber (engine/kqlpipeline.h) is the counter itself; while the
 * engine's threads run it is read and written only through these calls.
 */
#ifndef KQL_ENGINE_KQLEVENTSEQ_H
#define KQL_ENGINE_KQLEVENTSEQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The number for the next event; the counter moves on by one. */
uint32_t KQLTakeEventSeqNumber(void);
/*
 * Gives back the number just taken, for an event that was neither stored nor
 * announced; a number taken after it is kept.
 */
void KQLGiveBackEventSeqNumber(uint32_t number);
/* The next number to give out. */
uint32_t KQLPeekEventSeqNumber(void);
/* The load's restored counter; the next number taken raises the attribute first. */
void KQLRestoreEventSeqNumber(uint32_t next);

/*
 * Sets the attribute to the exact next number when it was left ahead.
 * KQLSaveEventSeqNumber writes it as other attributes are written (the worker
 * at the end of a pass that leaves nothing queued); the exit's write reaches
 * storage before it returns.
 */
void KQLSaveEventSeqNumber(void);
void KQLSaveEventSeqNumberAtExit(void);
/* Forgets what was written to the attribute (the load sets it anew). */
void KQLForgetSavedEventSeqNumber(void);
/*
 * Makes sure the attribute, or failing that the hand-over file
 * eventseqnum.log, holds at least the next number (before a clear removes
 * the log that holds the numbers given out). 0, or the hand-over's failure.
 */
uint32_t KQLSaveEventSequenceNumber(void);

/*
 * The next block is asked for through request, which must only wake another
 * thread; that thread then calls KQLRaiseEventSeqCeiling. Without a request
 * (NULL, the default) the number that needs a block writes it itself.
 */
typedef void (*KQLEventSeqRaiseRequest)(void);
void KQLSetEventSeqRaiser(KQLEventSeqRaiseRequest request);
void KQLRaiseEventSeqCeiling(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLEVENTSEQ_H */
