/* Build identification, logged at service start and carried by the session report. */
#ifndef RTC_VERSION_H
#define RTC_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Constant texts: "Unknown_Branch" and "Unknown_Commit". */
const char *rtc_get_git_branch(void);
const char *rtc_get_git_commit(void);

#ifdef __cplusplus
}
#endif

#endif
