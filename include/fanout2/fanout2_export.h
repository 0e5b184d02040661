/* Export and linkage macros of the Fanout 2 library (libfanout2).
 *
 * FANOUT2_API marks a name exported from libfanout2; everything else in the
 * library is hidden. FANOUT2_BEGIN_DECLS/FANOUT2_END_DECLS give C linkage. */
#ifndef FANOUT2_FANOUT2_EXPORT_H
#define FANOUT2_FANOUT2_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define FANOUT2_API __attribute__((visibility("default")))
#else
#define FANOUT2_API
#endif

#ifdef __cplusplus
#define FANOUT2_BEGIN_DECLS extern "C" {
#define FANOUT2_END_DECLS }
#define FANOUT2_NORETURN [[noreturn]]
#else
#define FANOUT2_BEGIN_DECLS
#define FANOUT2_END_DECLS
#define FANOUT2_NORETURN _Noreturn
#endif

#endif
