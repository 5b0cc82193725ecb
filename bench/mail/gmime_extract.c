/* The mail plug-in's job done with GMime, for comparison: parse the message, write every
 * leaf part decoded and every attached message whole into the work folder. */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct Walk {
  const char* folder;
  int index;
};

static GMimeStream* Create(struct Walk* w, const char* given, const char* suffix) {
  char path[4096];
  const char* base = given ? strrchr(given, '/') : NULL;
  base = base ? base + 1 : given;
  if (base && *base && strcmp(base, "..") != 0 && strcmp(base, ".") != 0)
    snprintf(path, sizeof path, "%s/%d_%.200s%s", w->folder, w->index, base, suffix);
  else
    snprintf(path, sizeof path, "%s/part%d%s", w->folder, w->index, suffix);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  return fd < 0 ? NULL : g_mime_stream_fs_new(fd);
}

static void Visit(GMimeObject* part, struct Walk* w) {
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    ++w->index;
    GMimeStream* out = inner ? Create(w, NULL, ".eml") : NULL;
    if (out) {
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), NULL, out);
      g_object_unref(out);
    }
  } else if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    ++w->index;
    GMimeStream* out = content ? Create(w, g_mime_part_get_filename(GMIME_PART(part)), "") : NULL;
    if (out) {
      g_mime_data_wrapper_write_to_stream(content, out);
      g_object_unref(out);
    }
  }
}

/* Only the attached message itself is written; the walk does not enter it. */
static void Walk(GMimeObject* object, struct Walk* w) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; i++) Walk(g_mime_multipart_get_part(multipart, i), w);
  } else {
    Visit(object, w);
  }
}

__attribute__((visibility("default"))) int XMAIL_Start(int argc, char** argv) {
  static int initialised = 0;
  if (!initialised) {
    g_mime_init();
    initialised = 1;
  }
  if (argc < 3) return 0;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 0;
  GMimeStream* stream = g_mime_stream_fs_new(fd);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, NULL);
  struct Walk w = {argv[2], 0};
  if (message) {
    Walk(g_mime_message_get_mime_part(message), &w);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return w.index > 0;
}
