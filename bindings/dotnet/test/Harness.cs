// A small test runner: each test is a named body; a report line per test ("ok - name" or
// "not ok - name: why"), written to a file since Wine's console into a Linux pipe is unreliable.
// The exit code is the number of failures, and 99 when no test ran.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;

namespace Tandrelo.Tests
{
    sealed class TestFailure : Exception
    {
        public TestFailure(string message) : base(message) { }
    }

    static class Assert
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new TestFailure(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new TestFailure(string.Format("{0}: expected {1}, got {2}", what, expected, actual));
        }

        public static void Bytes(byte[] expected, byte[] actual, string what)
        {
            if (actual == null || !expected.SequenceEqual(actual))
                throw new TestFailure(string.Format("{0}: expected {1}, got {2}", what, Hex(expected), Hex(actual)));
        }

        public static string Hex(byte[] bytes)
        {
            if (bytes == null) return "null";
            if (bytes.Length > 32) return bytes.Length + " bytes";
            return "[" + string.Join(" ", bytes.Select(b => b.ToString("x2"))) + "]";
        }

        public static TException Throws<TException>(Action body, string what) where TException : Exception
        {
            try
            {
                body();
            }
            catch (TException expected)
            {
                return expected;
            }
            catch (Exception other)
            {
                throw new TestFailure(string.Format("{0}: expected {1}, got {2}: {3}", what, typeof(TException).Name,
                                                    other.GetType().Name, other.Message));
            }
            throw new TestFailure(string.Format("{0}: expected {1}, nothing thrown", what, typeof(TException).Name));
        }

        public static TandreloException Fails(TandreloStatus status, Action body, string what)
        {
            TandreloException failure = Throws<TandreloException>(body, what);
            Equal(status, failure.Status, what + ": status");
            return failure;
        }
    }

    static class Runner
    {
        public static int Run(string report, IEnumerable<KeyValuePair<string, Action>> tests)
        {
            int failed = 0, ran = 0;
            using (var output = new StreamWriter(report, false))
            {
                output.AutoFlush = true;
                foreach (var test in tests)
                {
                    ran++;
                    try
                    {
                        test.Value();
                        output.WriteLine("ok - {0}", test.Key);
                    }
                    catch (Exception e)
                    {
                        failed++;
                        Exception shown = e is AggregateException && e.InnerException != null ? e.InnerException : e;
                        output.WriteLine("not ok - {0}: {1}", test.Key, shown is TestFailure ? shown.Message : shown.ToString());
                    }
                }
                output.WriteLine("# {0} passed, {1} failed", ran - failed, failed);
            }
            return ran == 0 ? 99 : failed;
        }
    }
}
