/* A minimal host in C, built against the packaged host interface header: it
 * loads the module given as its argument, resolves the eight entry points
 * with dlsym, calls Load and Open, prints the module-information document it
 * receives, then Close and Unload. Exits 0 when the document arrived. Like
 * many hosts it has functions of its own named Open and Close, which the
 * header must leave alone. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <networkstorage/host_interface.h>

static char received[4096];
static int documents;
static void* module;

static int32_t Callback(const HostRequest* request, HostResult* result) {
  if (request->size != sizeof(HostRequest)) return -1;
  if (request->kind == NK_KIND_LOG && request->subkind == NK_SUBKIND_LOG_LEVEL_QUERY) {
    result->value = 50;
  } else if (request->kind == NK_KIND_DOCUMENT && request->module == NK_MODULE_ID &&
             request->subkind == NK_SUBKIND_XML_DOCUMENT) {
    size_t length = request->length < sizeof received - 1 ? request->length : sizeof received - 1;
    memcpy(received, request->data, length);
    received[length] = '\0';
    ++documents;
  }
  return 0;
}

/* Loads the module and resolves its entry points; 0 when all are there. */
static int Open(const char* path, ModuleEntries* entries) {
  module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  const char* names[NK_ENTRY_COUNT] = NK_ENTRY_NAMES;
  ModuleEntry* slots[NK_ENTRY_COUNT] = {&entries->Load,  &entries->Unload, &entries->Open,
                                        &entries->Close, &entries->Read,   &entries->Write,
                                        &entries->Seek,  &entries->IOCTL};
  for (int i = 0; i < NK_ENTRY_COUNT; ++i) {
    void* symbol = dlsym(module, names[i]);
    memcpy(slots[i], &symbol, sizeof symbol);
    if (symbol == NULL) {
      fprintf(stderr, "%s lacks the entry point %s\n", path, names[i]);
      return 1;
    }
  }
  return 0;
}

/* Releases the module and passes the exit status on. */
static int Close(int status) {
  if (module != NULL) dlclose(module);
  module = NULL;
  return status;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  ModuleEntries entries;
  if (Open(argv[1], &entries) != 0) return Close(1);
  HostLoadArgs args;
  memset(&args, 0, sizeof args);
  args.callback = &Callback;
  unsigned char descriptor[NK_DESCRIPTOR_SIZE];
  memset(descriptor, 0, sizeof descriptor);
  ReplyBlock reply;
  memset(&reply, 0, sizeof reply);
  entries.Load(&args, descriptor);
  uint32_t id;
  memcpy(&id, descriptor + NK_DESCRIPTOR_MODULE_ID, sizeof id);
  entries.Open(NULL, &reply);
  entries.Close(NULL, &reply);
  entries.Unload(NULL, &reply);
  if (id != NK_MODULE_ID || documents != 1) {
    fprintf(stderr, "descriptor id %u, %d module-information documents\n", id, documents);
    return Close(1);
  }
  printf("%s\n", received);
  return Close(0);
}
