#pragma once

// Stand-in for the few libdispatch calls the FSEvents file watcher uses, for building and
// running that watcher where the system has no dispatch library. Written from the documented
// behaviour: a serial queue runs its work items one at a time, in order, on a thread of its own;
// dispatch_sync_f returns once its item has run; the queue lives until its last release and
// finishes the items already submitted.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct telmir_standin_queue* dispatch_queue_t;
typedef struct telmir_standin_queue_attr* dispatch_queue_attr_t;
typedef void (*dispatch_function_t)(void*);

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);

#ifdef __cplusplus
}
#endif
