/* An application outside the tree: it sees only the installed header and links the installed library. */
#include <stdio.h>

#include <velmo_rtc_api.h>

int main(void)
{
    rtc_service_option_t option = {0};
    option.log_cfg.log_disable = true;
    velmo_rtc_event_handler_t handler = {0};

    /* Logging is switched off in the options, so the only output is this program's own lines. */
    int rc = velmo_rtc_init("consumer-app-id", &handler, &option);
    if (rc != 0) {
        fprintf(stderr, "velmo_rtc_init: %d (%s)\n", rc, velmo_rtc_err_2_str(rc));
        return 1;
    }
    connection_id_t conn = 0;
    rc = velmo_rtc_create_connection(&conn);
    if (rc != 0) {
        fprintf(stderr, "velmo_rtc_create_connection: %d (%s)\n", rc, velmo_rtc_err_2_str(rc));
        /* Init has succeeded at this point, so fini must run on this failure path too before
           exiting. */
        velmo_rtc_fini();
        return 1;
    }
    rc = velmo_rtc_destroy_connection(conn);
    /* fini runs even when destroy fails. Both results are checked together, so either failure
       makes the exit status 1. */
    int fini_rc = velmo_rtc_fini();
    if (rc != 0 || fini_rc != 0) {
        fprintf(stderr, "destroy: %d, fini: %d\n", rc, fini_rc);
        return 1;
    }
    /* The connection id is cast to unsigned to match %u. */
    printf("nuvik_sdk %s: init, connection %u created and destroyed, fini\n", velmo_rtc_get_version(),
           (unsigned)conn);
    return 0;
}
