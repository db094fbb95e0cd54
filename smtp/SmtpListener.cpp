/*
 * Makes the one shared do-nothing listener when Null is first called.
 */
#include "SmtpListener.h"

SmtpListener& SmtpListener::Null() {
    static SmtpListener nothing;
    return nothing;
}
