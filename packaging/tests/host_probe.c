/* A minimal host in C, built against the packaged host interface header: it
 * loads the module given as its argument, calls Load and Open, prints the
 * module-information document it receives, then Close and Unload. Exits 0
 * when the document arrived. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <networkstorage/host_interface.h>

/* Holds at most 4095 bytes of the last document and a closing NUL; longer ones are cut. */
static char received[4096];
static int documents;

/* Requests of other kinds are ignored and also answered with 0; the log level goes back through
   result. */
static int32_t Callback(const HostRequest* request, HostResult* result) {
  if (request->kind == NK_KIND_LOG && request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) {
    result->value = 50;
  } else if (request->kind == NK_KIND_DOCUMENT && request->module == NK_MODULE_ID &&
             request->subkind == NK_SUBKIND_XML_DOCUMENT) {
    size_t length = request->length < sizeof received - 1 ? request->length : sizeof received - 1;
    /* The length comes from the request, so data need not end in a NUL. */
    memcpy(received, request->data, length);
    received[length] = '\0';
    ++documents;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  /* The order matters: the calls below use the indexes 0 to 3. All eight must exist, although only
     four are called. */
  const char* names[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
  ModuleEntry entries[8];
  for (int i = 0; i < 8; ++i) {
    entries[i] = (ModuleEntry)dlsym(module, names[i]);
    if (entries[i] == NULL) {
      fprintf(stderr, "%s lacks the entry point %s\n", argv[1], names[i]);
      return 1;
    }
  }
  HostLoadArgs args;
  memset(&args, 0, sizeof args);
  args.callback = &Callback;
  unsigned char descriptor[NK_DESCRIPTOR_SIZE];
  /* Zeroed so that the id read below is defined even if Load writes nothing. */
  memset(descriptor, 0, sizeof descriptor);
  ReplyBlock reply;
  memset(&reply, 0, sizeof reply);
  entries[0](&args, descriptor);
  uint32_t id;
  /* Copied bytewise, since the array may not be aligned for a uint32_t. */
  memcpy(&id, descriptor + NK_DESCRIPTOR_MODULE_ID, sizeof id);
  entries[2](NULL, &reply);
  entries[3](NULL, &reply);
  entries[1](NULL, &reply);
  /* Unload must run first, because this may unmap the module's code. The document was copied into
     received, so it can still be printed. */
  dlclose(module);
  if (id != NK_MODULE_ID || documents != 1) {
    fprintf(stderr, "descriptor id %u, %d module-information documents\n", id, documents);
    return 1;
  }
  printf("%s\n", received);
  return 0;
}
