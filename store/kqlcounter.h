/*
 * The event sequence counter as a start finds it: the next EventSeqNumber,
 * chosen from the places that hold it (one above the highest EventSeqNumber
 * of event.log, the configuration attribute, the hand-over file
 * eventseqnum.log). The load and `kqlstore seq` choose by the same rule.
 */
#ifndef KQL_STORE_KQLCOUNTER_H
#define KQL_STORE_KQLCOUNTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * How far the counter may lie ahead of the other places it is held: a place
 * whose value is further above every other one is taken as damaged (a
 * flipped high bit), not as the counter.
 */
#define KQL_COUNTER_MAX_LEAD 0x01000000u

typedef struct _KQLCounterSource {
    const char *name;  /* for the log lines */
    uint32_t value;
    int present;       /* the place held a readable value */
    int floor;         /* numbers the log holds: never refused */
    int refused;       /* set by the choice: taken as damaged */
} KQLCounterSource;

/*
 * The next number, at least 1: the highest value of the places believed. A
 * floor is always believed; another place is believed when it is the lowest
 * of them all or lies at most KQL_COUNTER_MAX_LEAD above another place. When
 * a place is refused, the counter goes on a block (KQL_EVENT_SEQ_RESERVE)
 * above the highest place believed, since the damaged value may have stood
 * for numbers given out after it.
 */
uint32_t KQLChooseEventSeqNumber(KQLCounterSource *sources, unsigned count);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLCOUNTER_H */
