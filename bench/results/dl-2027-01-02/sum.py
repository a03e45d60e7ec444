import sys,statistics,collections
d=collections.defaultdict(list)
for l in open(sys.argv[1]):
    f=l.split()
    if len(f)>=10 and f[2]=='round':
        d[f[1]].append((float(f[9]),int(f[5]),int(f[7]),float(f[12]) if len(f)>12 else 0))
for k,v in d.items():
    r=sorted(x[0] for x in v); kk=sorted(x[2] for x in v); dd=sorted(x[1] for x in v)
    print(f"{k:8s} n={len(r)} ratio min {r[0]:.2f} med {statistics.median(r):.2f} max {r[-1]:.2f} <0.8: {sum(x<0.8 for x in r)} <0.9: {sum(x<0.9 for x in r)} | kelmor min {kk[0]} med {statistics.median(kk):.0f} max {kk[-1]} | direct min {dd[0]} med {statistics.median(dd):.0f} max {dd[-1]} | rss peak max {max(x[3] for x in v)}")
