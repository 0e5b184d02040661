/* Export and linkage macros of the endpoint runtime (libuko).
 *
 * UKO_API marks a name exported from libuko; everything else in the library
 * is hidden. UKO_BEGIN_DECLS/UKO_END_DECLS give C linkage in C++. */
#ifndef UKO_UKO_EXPORT_H
#define UKO_UKO_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define UKO_API __attribute__((visibility("default")))
#else
#define UKO_API
#endif

#ifdef __cplusplus
#define UKO_BEGIN_DECLS extern "C" {
#define UKO_END_DECLS }
#define UKO_NORETURN [[noreturn]]
#else
#define UKO_BEGIN_DECLS
#define UKO_END_DECLS
#define UKO_NORETURN _Noreturn
#endif

#endif
