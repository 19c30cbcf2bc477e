# Configure checks for what the io library takes from libFLAC and TagLib
# beyond their documented interfaces, so that an upgrade of either fails here,
# at configure time, with a message that names the use, rather than building
# a program that misreads tags or writes a wrong MD5 at run time.
#
#   - libFLAC: FLAC__stream_encoder_set_do_md5 (src/io/flac_writer.cpp) is
#     exported but declared only in libFLAC's internal header, so the compiler
#     cannot check our declaration of it: the version must be one whose
#     declaration we read, and the symbol must link.
#   - TagLib: the readers name protected members through using-declarations
#     (ID3v2::Frame::asProperties, RIFF::File::chunkCount/chunkName/chunkData),
#     walk the MP4 atoms of mp4atom.h and implement IOStream
#     (src/io/tags_*.cpp); all of it as TagLib 1.13 has it.
include(CheckCXXSourceCompiles)

function(tessarine_check_io_libraries)
  # Versions whose internal declarations were read for this code.
  if(LIBFLAC_VERSION VERSION_LESS 1.3 OR NOT LIBFLAC_VERSION VERSION_LESS 1.5)
    message(FATAL_ERROR
      "libFLAC ${LIBFLAC_VERSION}: src/io/flac_writer.cpp declares "
      "FLAC__stream_encoder_set_do_md5 as libFLAC 1.3 and 1.4 define it in "
      "src/libFLAC/include/protected/stream_encoder.h; check that declaration "
      "in this version and widen the range in cmake/io_library_checks.cmake")
  endif()
  if(TAGLIB_VERSION VERSION_LESS 1.13 OR NOT TAGLIB_VERSION VERSION_LESS 2.0)
    message(FATAL_ERROR
      "TagLib ${TAGLIB_VERSION}: the tag readers (src/io/tags_*.cpp) use protected "
      "members, the MP4 atom walker and the IOStream interface of TagLib 1.13; check "
      "them in this version and widen the range in cmake/io_library_checks.cmake")
  endif()

  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_LIBRARIES PkgConfig::LIBFLAC)
  check_cxx_source_compiles([[
    #include <FLAC/stream_encoder.h>
    extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder,
                                                                   FLAC__bool value);
    int main() {
      FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
      const FLAC__bool set = FLAC__stream_encoder_set_do_md5(encoder, false);
      FLAC__stream_encoder_delete(encoder);
      return set ? 0 : 1;
    }
  ]] TESSARINE_FLAC_HAS_SET_DO_MD5)
  if(NOT TESSARINE_FLAC_HAS_SET_DO_MD5)
    message(FATAL_ERROR
      "libFLAC ${LIBFLAC_VERSION} does not export FLAC__stream_encoder_set_do_md5, "
      "which src/io/flac_writer.cpp calls")
  endif()

  set(CMAKE_REQUIRED_LIBRARIES PkgConfig::TAGLIB)
  check_cxx_source_compiles([[
    #include <taglib/id3v2frame.h>
    #include <taglib/mp4atom.h>
    #include <taglib/mp4file.h>
    #include <taglib/rifffile.h>
    #include <taglib/tiostream.h>
    #include <taglib/tpropertymap.h>

    struct FrameProperties : TagLib::ID3v2::Frame {
      using TagLib::ID3v2::Frame::asProperties;
    };
    struct RiffChunks : TagLib::RIFF::File {
      using TagLib::RIFF::File::chunkCount;
      using TagLib::RIFF::File::chunkData;
      using TagLib::RIFF::File::chunkName;
    };
    struct Stream : TagLib::IOStream {
      TagLib::FileName name() const override { return ""; }
      TagLib::ByteVector readBlock(unsigned long) override { return {}; }
      void writeBlock(const TagLib::ByteVector&) override {}
      void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
      void removeBlock(unsigned long, unsigned long) override {}
      bool readOnly() const override { return true; }
      bool isOpen() const override { return true; }
      void seek(long, Position) override {}
      long tell() const override { return 0; }
      long length() override { return 0; }
      void truncate(long) override {}
    };

    int main() {
      TagLib::PropertyMap (TagLib::ID3v2::Frame::*properties)() const =
          &FrameProperties::asProperties;
      unsigned int (TagLib::RIFF::File::*count)() const = &RiffChunks::chunkCount;
      TagLib::ByteVector (TagLib::RIFF::File::*data)(unsigned int) = &RiffChunks::chunkData;
      TagLib::ByteVector (TagLib::RIFF::File::*name)(unsigned int) const = &RiffChunks::chunkName;
      Stream stream;
      TagLib::MP4::File file(&stream, false);
      TagLib::MP4::Atoms atoms(&file);
      TagLib::MP4::Atom* ilst = atoms.find("moov", "udta", "meta", "ilst");
      long offset = ilst != nullptr ? ilst->offset + ilst->length : 0;
      for (const TagLib::MP4::Atom* atom : ilst != nullptr ? ilst->children : TagLib::MP4::AtomList()) {
        offset += atom->name.size();
      }
      return (properties && count && data && name && offset >= 0) ? 0 : 1;
    }
  ]] TESSARINE_TAGLIB_HAS_READER_MEMBERS)
  if(NOT TESSARINE_TAGLIB_HAS_READER_MEMBERS)
    message(FATAL_ERROR
      "TagLib ${TAGLIB_VERSION} lacks a member that the tag readers use (see "
      "cmake/io_library_checks.cmake): ID3v2::Frame::asProperties, RIFF::File's chunk "
      "accessors, MP4::Atoms or the IOStream interface")
  endif()
endfunction()
