#pragma once
// The component library exports only its interface; everything else stays inside it.
#if defined(TAVREL_SDK_BUILDING)
#define TAVREL_SDK_API __attribute__((visibility("default")))
#else
#define TAVREL_SDK_API
#endif
