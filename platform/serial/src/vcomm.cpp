// The driver-facing serial services: each call checks its calling level,
// finds the port by handle and acts on it.
#include "vcomm.h"

#include "orva/serial/ports.h"

#include <string>

namespace {

using orva::serial::ComPort;
using orva::serial::SerialServices;

// The limit itself is allowed: with DISPATCH_LEVEL as the limit a call at DISPATCH_LEVEL passes,
// while with PASSIVE_LEVEL as the limit the same call is a bug check carrying the current level
// and the limit.
void require_level(KIRQL limit, const char* call) {
    orva::kernel::Kernel& kernel = orva::kernel::Kernel::current();
    if (kernel.irql() > limit) {
        kernel.bug_check(orva::kernel::IRQL_NOT_LESS_OR_EQUAL,
                         std::string(call) + " was called above the IRQL it allows", kernel.irql(),
                         limit);
    }
}

// The open port, or null with the failure noted where a caller can ask.
ComPort* port_for(HPORT port, KIRQL limit, const char* call) {
    // The level is checked before the lookup, so a call at too high a level is reported even when
    // its handle is stale.
    require_level(limit, call);
    return SerialServices::current().port_of(port);
}

} // namespace

// The answer is a constant and no port is touched, so this service has no level check.
VMHANDLE Get_Sys_VM_Handle() {
    return orva::serial::kSystemVm;
}

HPORT VCOMM_OpenComm(const CHAR* name, VMHANDLE vm) {
    require_level(PASSIVE_LEVEL, "VCOMM_OpenComm");
    if (name == nullptr) {
        // The error travels in the handle's own type, so a caller has to compare the result with
        // the error codes and not just with null.
        return static_cast<HPORT>(IE_BADID);
    }
    return SerialServices::current().open(name, vm);
}

BOOLEAN VCOMM_CloseComm(HPORT port) {
    ComPort* com = port_for(port, PASSIVE_LEVEL, "VCOMM_CloseComm");
    if (com == nullptr) {
        return FALSE;
    }
    com->close();
    return TRUE;
}

BOOLEAN VCOMM_SetCommState(HPORT port, _DCB* dcb, ULONG change_mask) {
    ComPort* com = port_for(port, PASSIVE_LEVEL, "VCOMM_SetCommState");
    if (com == nullptr) {
        return FALSE;
    }
    // The port is known by now, so the failure is noted on it. With a stale handle there is no
    // port to carry it, and port_for() has returned null above.
    if (dcb == nullptr) {
        com->fail(IE_DEFAULT);
        return FALSE;
    }
    return com->set_state(*dcb, change_mask) ? TRUE : FALSE;
}

BOOLEAN VCOMM_GetCommState(HPORT port, _DCB* dcb) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_GetCommState");
    // A null result pointer only returns FALSE here; unlike VCOMM_SetCommState, nothing is noted
    // on the port.
    if (com == nullptr || dcb == nullptr) {
        return FALSE;
    }
    *dcb = com->settings();
    return TRUE;
}

BOOLEAN VCOMM_GetCommProperties(HPORT port, _COMMPROP* properties) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_GetCommProperties");
    if (com == nullptr || properties == nullptr) {
        return FALSE;
    }
    return com->properties(*properties) ? TRUE : FALSE;
}

// The two buffer pointers and the last argument are unnamed because they are ignored; only the
// queue lengths reach the port.
BOOLEAN VCOMM_SetupComm(HPORT port, PUCHAR, ULONG rx_length, PUCHAR, ULONG tx_length, PVOID) {
    ComPort* com = port_for(port, PASSIVE_LEVEL, "VCOMM_SetupComm");
    if (com == nullptr) {
        return FALSE;
    }
    return com->setup(rx_length, tx_length) ? TRUE : FALSE;
}

BOOLEAN VCOMM_GetCommQueueStatus(HPORT port, _COMSTAT* status) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_GetCommQueueStatus");
    if (com == nullptr || status == nullptr) {
        return FALSE;
    }
    *status = com->status();
    return TRUE;
}

BOOLEAN VCOMM_ClearCommError(HPORT port, _COMSTAT* status, PULONG errors) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_ClearCommError");
    if (com == nullptr) {
        return FALSE;
    }
    // The status is copied before clear_errors() runs, so it describes the port as it was with the
    // errors still pending. Both result pointers are optional, and the errors are cleared even
    // when the caller asks for neither.
    if (status != nullptr) {
        *status = com->status();
    }
    const ULONG cleared = com->clear_errors();
    if (errors != nullptr) {
        *errors = cleared;
    }
    return TRUE;
}

BOOLEAN VCOMM_GetModemStatus(HPORT port, PULONG status) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_GetModemStatus");
    if (com == nullptr || status == nullptr) {
        return FALSE;
    }
    *status = com->modem_status();
    return TRUE;
}

// Only the function code is used; the two trailing arguments are accepted and ignored.
BOOLEAN VCOMM_EscapeCommFunction(HPORT port, ULONG function, ULONG, ULONG) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_EscapeCommFunction");
    if (com == nullptr) {
        return FALSE;
    }
    return com->escape(function) ? TRUE : FALSE;
}

BOOLEAN VCOMM_PurgeComm(HPORT port, ULONG queue) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_PurgeComm");
    if (com == nullptr) {
        return FALSE;
    }
    return com->purge(queue) ? TRUE : FALSE;
}

BOOLEAN VCOMM_SetCommEventMask(HPORT port, ULONG mask, PULONG events) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_SetCommEventMask");
    if (com == nullptr) {
        return FALSE;
    }
    // The new mask is set before the events are read, so the events returned are those held after
    // the change. The 0 names no event bits to clear, which leaves them for a later
    // VCOMM_GetCommEventMask.
    com->set_event_mask(mask);
    if (events != nullptr) {
        *events = com->take_events(0);
    }
    return TRUE;
}

BOOLEAN VCOMM_GetCommEventMask(HPORT port, ULONG clear, PULONG events) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_GetCommEventMask");
    if (com == nullptr) {
        return FALSE;
    }
    // The events are taken before the pointer is tested, so a caller can pass null to clear bits
    // without reading them.
    const ULONG received = com->take_events(clear);
    if (events != nullptr) {
        *events = received;
    }
    return TRUE;
}

BOOLEAN VCOMM_EnableCommNotification(HPORT port, VCOMM_NOTIFY callback, PVOID reference) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_EnableCommNotification");
    if (com == nullptr) {
        return FALSE;
    }
    com->enable_notification(callback, reference);
    return TRUE;
}

BOOLEAN VCOMM_WriteComm(HPORT port, const UCHAR* data, ULONG length, PULONG written) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_WriteComm");
    // The count is zeroed before the handle is tested, so each FALSE return leaves 0 in it and not
    // the caller's old value.
    if (written != nullptr) {
        *written = 0;
    }
    if (com == nullptr) {
        return FALSE;
    }
    // A null pointer is an error only with a length above 0; null with length 0 goes on to the
    // port as an empty write.
    if (data == nullptr && length != 0) {
        com->fail(IE_DEFAULT);
        return FALSE;
    }
    // The port may take fewer bytes than offered and the call still returns TRUE. If 100 bytes are
    // offered and write() returns 60, written is 60 and the caller has to offer the other 40
    // again.
    const ULONG taken = com->write(data, length);
    if (written != nullptr) {
        *written = taken;
    }
    return TRUE;
}

// Mirrors VCOMM_WriteComm: the count is zeroed first, null is accepted with length 0, and a read
// that yields no bytes still returns TRUE with a count of 0.
BOOLEAN VCOMM_ReadComm(HPORT port, PUCHAR buffer, ULONG length, PULONG read) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_ReadComm");
    if (read != nullptr) {
        *read = 0;
    }
    if (com == nullptr) {
        return FALSE;
    }
    if (buffer == nullptr && length != 0) {
        com->fail(IE_DEFAULT);
        return FALSE;
    }
    const ULONG taken = com->read(buffer, length);
    if (read != nullptr) {
        *read = taken;
    }
    return TRUE;
}

BOOLEAN VCOMM_SetReadCallBack(HPORT port, ULONG trigger, VCOMM_NOTIFY callback, PVOID reference) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_SetReadCallBack");
    if (com == nullptr) {
        return FALSE;
    }
    com->set_read_callback(trigger, callback, reference);
    return TRUE;
}

BOOLEAN VCOMM_SetWriteCallBack(HPORT port, ULONG trigger, VCOMM_NOTIFY callback, PVOID reference) {
    ComPort* com = port_for(port, DISPATCH_LEVEL, "VCOMM_SetWriteCallBack");
    if (com == nullptr) {
        return FALSE;
    }
    com->set_write_callback(trigger, callback, reference);
    return TRUE;
}

// This does not use port_for(), because a handle without a port is still answered: the error then
// comes from the services as a whole instead of from a port.
LONG VCOMM_GetLastError(HPORT port) {
    SerialServices& services = SerialServices::current();
    require_level(DISPATCH_LEVEL, "VCOMM_GetLastError");
    ComPort* com = services.port_of(port);
    return com == nullptr ? services.stale_error() : com->last_error();
}

APPY_HANDLE SHELL_CallAtAppyTime(APPY_ROUTINE routine, PVOID reference) {
    require_level(PASSIVE_LEVEL, "SHELL_CallAtAppyTime");
    // A null routine gives handle 0 and nothing is scheduled, so 0 is the value a caller tests for
    // failure.
    if (routine == nullptr) {
        return 0;
    }
    return SerialServices::current().call_at_appy_time(routine, reference);
}

VOID SHELL_CancelAppyTimeEvent(APPY_HANDLE event) {
    require_level(PASSIVE_LEVEL, "SHELL_CancelAppyTimeEvent");
    SerialServices::current().cancel_appy_time(event);
}
