// Makes an assembly that mcs compiled against Mono's framework assemblies a .NET Standard 2.0 one:
// every type it uses is referred to in netstandard, as a compiler targeting .NET Standard would
// write it. Fails, naming them, when it uses a type that netstandard does not have.
// Usage: mono retarget.exe IN.dll OUT.dll NETSTANDARD.dll
using System;
using System.Collections.Generic;
using System.Linq;
using Mono.Cecil;

static class Retarget
{
    static int Main(string[] args)
    {
        if (args.Length != 3)
        {
            Console.Error.WriteLine("usage: retarget IN.dll OUT.dll NETSTANDARD.dll");
            return 2;
        }
        var standard = ModuleDefinition.ReadModule(args[2]);
        var known = new HashSet<string>(standard.ExportedTypes.Select(t => t.FullName));
        foreach (var t in standard.Types) known.Add(t.FullName);

        var module = ModuleDefinition.ReadModule(args[0], new ReaderParameters { InMemory = true, ReadSymbols = false });
        var netstandard = AssemblyNameReference.Parse(standard.Assembly.FullName);
        var missing = new List<string>();
        foreach (var type in module.GetTypeReferences())
        {
            // Nested types are scoped by the type they are declared in.
            if (!(type.Scope is AssemblyNameReference)) continue;
            if (!known.Contains(type.FullName)) missing.Add(type.FullName + " (from " + type.Scope.Name + ")");
            type.Scope = netstandard;
        }
        if (missing.Count > 0)
        {
            Console.Error.WriteLine("not in {0}: {1}", standard.Assembly.Name.FullName, string.Join(", ", missing));
            return 1;
        }
        module.AssemblyReferences.Clear();
        module.AssemblyReferences.Add(netstandard);
        module.Write(args[1]);
        return 0;
    }
}
